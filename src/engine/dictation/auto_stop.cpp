#include "engine/dictation/auto_stop.hpp"

#include "engine/dictation/finish_dictation.hpp"
#include "log.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace brimvale::engine::dictation {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio::recording_lifecycle";

}  // namespace

void hand_over_auto_stop(Services& services, audio::AutoStop stop) {
    spawn_transcription_watchdog(services.recorder, *services.clock, services.events);
    const std::uint64_t g = services.recorder.processing_generation();
    const std::shared_ptr<audio::Recording> recording = stop.dictation ? stop.dictation->recording : nullptr;
    if (recording) recording->close_stream();
    services.events.emit("bv:recording_stopped", stop.payload);
    std::vector<float> samples = recording ? recording->take() : std::vector<float>{};
    const std::uint32_t rate = recording ? recording->sample_rate() : 0;
    auto answer = finish_dictation(services, stopped_dictation(stop.dictation, g),
                                   Samples{std::move(samples), rate});
    if (!answer) log::warn(kLog, "{} processing failed: {}", stop.label, answer.error().display());
}

}  // namespace brimvale::engine::dictation
