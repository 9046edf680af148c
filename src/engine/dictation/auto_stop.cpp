#include "engine/dictation/auto_stop.hpp"

#include "engine/dictation/finish_dictation.hpp"
#include "engine/dictation/stage_contexts.hpp"
#include "log/log.hpp"

#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace brimvale::engine::dictation {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio::recording_lifecycle";

}  // namespace

void hand_over_auto_stop(Services& services, audio::AutoStop stop) {
    const auto answer = finish_stopped_recording(services, stop.dictation, stop.payload);
    if (!answer) log::warn(kLog, "{} processing failed: {}", stop.label, answer.error().display());
}

void run_consumer_loop(Services& services, audio::ConsumerInputs inputs) {
    if (auto stop = audio::recording_consumer_loop(consumer_context(services), std::move(inputs))) {
        hand_over_auto_stop(services, std::move(*stop));
    }
}

std::shared_ptr<audio::TaskHandle> spawn_consumer_loop(Services& services, audio::ConsumerInputs inputs) {
    auto handle = std::make_shared<audio::TaskHandle>();
    // A thread of its own: the loop lives as long as the recording (up to
    // 30 minutes) and must not hold a worker of the task pool that long.
    std::thread([handle, &services, in = std::move(inputs)]() mutable {
        try {
            run_consumer_loop(services, std::move(in));
        } catch (const std::exception& e) {
            log::error(kLog, "Audio consumer failed: {}", e.what());
        }
        handle->mark_done();
    }).detach();
    return handle;
}

}  // namespace brimvale::engine::dictation
