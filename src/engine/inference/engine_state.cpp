/*
 * Maps services and model ids to one of three local engines, gives each its id and display name,
 * and holds the process-wide choice of engine. The mappings are pure functions; only active_engine
 * and set_active_engine touch the shared state, under its lock.
 */
#include "engine/inference/engine_state.hpp"

#include <mutex>
#include <shared_mutex>

namespace brimvale::engine::inference {
namespace {

struct EngineState {
    std::shared_mutex lock;
    EngineKind active_engine = EngineKind::Whisper;
};

// Built on first use, which C++ makes thread-safe, so it does not depend on the initialisation
// order of other globals.
EngineState& engine_state() {
    static EngineState state;
    return state;
}

}  // namespace

std::string_view engine_id(EngineKind kind) {
    switch (kind) {
        case EngineKind::Whisper: return "whisper-cpp";
        case EngineKind::Parakeet: return "larkspeech";
        case EngineKind::GigaAM: return "gigaam";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new kind is not handled.
    return "gigaam";
}

std::string_view engine_display_name(EngineKind kind) {
    switch (kind) {
        case EngineKind::Whisper: return "Whisper";
        case EngineKind::Parakeet: return "Parakeet";
        case EngineKind::GigaAM: return "GigaAM";
    }
    return "GigaAM";
}

EngineKind engine_kind_for_service(service::Service service) {
    if (service == service::Service::GigaAM) return EngineKind::GigaAM;
    if (service == service::Service::Parakeet) return EngineKind::Parakeet;
    return EngineKind::Whisper;
}

EngineKind engine_kind_for_service(std::string_view service) { return engine_kind_for_service(service::parse(service)); }

EngineKind engine_kind_for_model(std::string_view model_id) {
    // Only the start of the id counts, and case matters.
    if (model_id.starts_with("gigaam")) return EngineKind::GigaAM;
    if (model_id.starts_with("parakeet") || model_id.starts_with("nemo-parakeet")) return EngineKind::Parakeet;
    return EngineKind::Whisper;
}

EngineKind active_engine() {
    auto& state = engine_state();
    std::shared_lock lock(state.lock);
    return state.active_engine;
}

void set_active_engine(EngineKind kind) {
    auto& state = engine_state();
    std::unique_lock lock(state.lock);
    state.active_engine = kind;
}

}  // namespace brimvale::engine::inference
