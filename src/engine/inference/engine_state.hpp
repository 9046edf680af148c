#pragma once
// The recogniser in use (active_engine) and the engine kinds with their ids.
// Written by init_engine and by the profile application; read by the model
// auto-load, the unloads, the warm-up and the diagnostics. Readers copy the
// kind under the read lock and release it at once.

#include "service/service.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace brimvale::engine::inference {

// The three local recognisers, in this order.
enum class EngineKind : std::uint8_t { Whisper, Parakeet, GigaAM };

// The canonical `engine` setting value: "whisper-cpp", "larkspeech", "gigaam".
std::string_view engine_id(EngineKind kind);
// "Whisper", "Parakeet", "GigaAM": the name in messages and progress stages.
std::string_view engine_display_name(EngineKind kind);
// GigaAM -> GigaAM, Parakeet -> Parakeet, any other service -> Whisper.
EngineKind engine_kind_for_service(service::Service service);
// The same for the service the text names ("gigaam", "parakeet", anything
// else).
EngineKind engine_kind_for_service(std::string_view service);
// The engine a model id belongs to: "gigaam..." -> GigaAM, "parakeet..." and
// "nemo-parakeet..." -> Parakeet, anything else (the empty id too) -> Whisper.
EngineKind engine_kind_for_model(std::string_view model_id);

// The engine in use (Whisper until first written).
EngineKind active_engine();
void set_active_engine(EngineKind kind);

}  // namespace brimvale::engine::inference
