/*
 * Keeps one recogniser per engine kind in a locked table; registering overwrites that kind's slot,
 * and lookup returns the function by value.
 */
#include "engine/transcription/local_recognisers.hpp"

#include "locked_value.hpp"

#include <array>

namespace brimvale::engine::transcription {
namespace {

// Must stay above the highest EngineKind value used here, since the kind is cast directly to an
// array index.
constexpr std::size_t kEngineKinds = 3;

LockedValue<std::array<LocalRecogniser, kEngineKinds>> g_recognisers;

}  // namespace

void register_local_recogniser(EngineKind kind, LocalRecogniser recogniser) {
    g_recognisers.update([&](auto& all) { all[static_cast<std::size_t>(kind)] = std::move(recogniser); });
}

LocalRecogniser local_recogniser(EngineKind kind) { return g_recognisers.get()[static_cast<std::size_t>(kind)]; }

}  // namespace brimvale::engine::transcription
