#include "engine/audio/keep_warm.hpp"

#include "engine/audio/audio_state.hpp"
#include "engine/audio/capture.hpp"
#include "engine/audio/input_device.hpp"
#include "engine/audio/recording_data.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace brimvale::engine::audio {

// The stop sender of the active run, its generation and its pre-roll, and
// the stream's readiness and rate, which the run's thread publishes.
struct KeepWarm::State {
    struct StopMessage {};

    // The pre-roll of one keep-warm run: what its stream heard until the
    // recording took it over (or the run ended). Appends and the take-over
    // share one lock, so no chunk lands after the take-over.
    struct PreRollBuffer {
        std::mutex m;
        std::uint32_t sample_rate = 0;
        std::vector<float> samples;
        bool taken = false;
    };

    std::mutex m;
    std::optional<Sender<StopMessage>> sender;
    std::uint64_t generation = 0;
    std::shared_ptr<PreRollBuffer> preroll;
    std::atomic<std::uint64_t> generations{0};
    std::atomic<bool> ready{false};
    std::atomic<std::uint32_t> rate{0};

    // The pre-roll of the active run, or none.
    std::shared_ptr<PreRollBuffer> active_preroll() {
        std::lock_guard guard(m);
        return preroll;
    }
};

namespace {

using State = KeepWarm::State;
using StopMessage = State::StopMessage;
using StopSender = Sender<StopMessage>;
using StopReceiver = Receiver<StopMessage>;
using PreRollBuffer = State::PreRollBuffer;

constexpr std::string_view kLog = "brimvale_lib::engine::audio::keep_warm";
constexpr const char* kThreadName = "bv-keep-warm";

// Leaves the slot empty when it still belongs to run `generation`. The
// pre-roll stays until the next run or a stop: a recording that starts just
// after the limit still finds what was heard.
void release_slot(State& s, std::uint64_t generation) {
    std::optional<StopSender> dropped;
    std::lock_guard guard(s.m);
    if (s.sender && s.generation == generation) dropped = std::exchange(s.sender, std::nullopt);
}

std::chrono::seconds limit_now(const std::function<bool()>& load_in_progress) {
    return load_in_progress && load_in_progress() ? kKeepWarmLimitWhileLoading : kKeepWarmLimit;
}

// Collects the device's audio into `preroll` until a stop message, the
// sender's end, the limit or the recording's take-over.
void collect(State& state, AudioClock& clock, StopReceiver& stop, ChunkReceiver& chunks, std::uint16_t channels,
             PreRollBuffer& preroll, const std::function<bool()>& load_in_progress) {
    const auto opened = clock.now();
    auto waker = std::make_shared<Waker>();
    stop.set_waker(waker);
    for (;;) {
        bool closed = false;
        if (receive_until(stop, *waker, std::chrono::steady_clock::now() + kKeepWarmPoll, closed) || closed) return;
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - opened);
        if (elapsed >= limit_now(load_in_progress)) return;
        if (!state.ready.load()) continue;  // the recording has taken over
        std::lock_guard guard(preroll.m);
        if (preroll.taken) continue;
        while (auto chunk = chunks.try_recv()) append_downmixed(preroll.samples, *chunk, channels);
    }
}

void keep_warm_thread(State& state, InputDeviceMemory& memory, platform::AudioDevices& devices, AudioClock& clock,
                      StopReceiver stop, std::optional<std::string> device_name, std::uint64_t generation,
                      std::shared_ptr<PreRollBuffer> preroll,
                      std::function<bool()> load_in_progress) {
    pthread_setname_np(pthread_self(), kThreadName);
    auto run = [&]() -> std::optional<std::string> {
        auto found = memory.find(devices, device_name);
        if (!found) return found.error();
        auto [tx, rx] = make_chunk_channel();
        auto started = start_capture(devices, found->device, found->config, found->format, std::move(tx));
        if (!started) return started.error();
        {
            std::lock_guard guard(preroll->m);
            preroll->sample_rate = found->config.sample_rate;
        }
        state.rate.store(found->config.sample_rate);
        state.ready.store(true);
        collect(state, clock, stop, rx, found->config.channels, *preroll, load_in_progress);
        state.ready.store(false);
        started->stream.reset();
        log::debug(kLog, "Keep-warm stream closed");
        return std::nullopt;  // the chunk channel goes with `rx`
    };
    if (auto failure = run()) log::debug(kLog, "Keep-warm stream not opened (non-fatal): {}", *failure);
    release_slot(state, generation);
}

}  // namespace

KeepWarm::KeepWarm() : state_(std::make_shared<State>()) {}

void KeepWarm::start(Recorder& recorder, platform::Platform& platform, RequiredShared<AudioClock> clock,
                     std::function<bool()> load_in_progress) {
    auto& s = *state_;
    StopReceiver receiver;
    std::shared_ptr<PreRollBuffer> preroll;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(s.m);
        if (s.sender) return;
        if (recorder.state().kind != AudioStateKind::Idle) return;
        generation = s.generations.fetch_add(1) + 1;
        auto [tx, rx] = make_channel<StopMessage>(0);
        s.sender = std::move(tx);
        s.generation = generation;
        s.preroll = std::make_shared<PreRollBuffer>();
        preroll = s.preroll;
        receiver = std::move(rx);
    }
    s.ready.store(false);
    s.rate.store(0);
    std::optional<std::string> device_name;
    if (auto name = settings_cache::get_str("input_device", ""); !name.empty()) device_name = std::move(name);
    try {
        // The thread is not waited for: it keeps the device layer, the
        // clock and the state alive itself; the recorder whose device memory
        // it looks up through outlives it.
        std::thread([state = state_, &memory = recorder.input_device_memory(), devices = platform.audio,
                     clock = std::move(clock), rx = std::move(receiver), name = std::move(device_name), generation,
                     preroll, loading = std::move(load_in_progress)]() mutable {
            keep_warm_thread(*state, memory, *devices, *clock, std::move(rx), std::move(name), generation,
                             std::move(preroll), std::move(loading));
        }).detach();
    } catch (const std::exception& e) {
        log::warn(kLog, "Failed to spawn keep-warm thread: {}", e.what());
        std::optional<StopSender> dropped;
        std::lock_guard guard(s.m);
        dropped = std::exchange(s.sender, std::nullopt);
        s.preroll.reset();
    }
}

void KeepWarm::stop() {
    auto& s = *state_;
    s.ready.store(false);
    s.rate.store(0);
    std::optional<StopSender> sender;
    std::lock_guard guard(s.m);
    sender = std::exchange(s.sender, std::nullopt);
    s.preroll.reset();
    if (sender) sender->try_send(StopMessage{});
}

std::optional<PreRoll> KeepWarm::take_preroll() {
    state_->ready.store(false);
    auto preroll = state_->active_preroll();
    if (!preroll) return std::nullopt;
    std::lock_guard guard(preroll->m);
    if (preroll->taken || preroll->sample_rate == 0) return std::nullopt;
    preroll->taken = true;
    return PreRoll{preroll->sample_rate, std::exchange(preroll->samples, {})};
}

std::size_t KeepWarm::preroll_len() const {
    auto preroll = state_->active_preroll();
    if (!preroll) return 0;
    std::lock_guard guard(preroll->m);
    return preroll->samples.size();
}

bool KeepWarm::ready() const { return state_->ready.load(); }
std::uint32_t KeepWarm::rate() const { return state_->rate.load(); }

bool KeepWarm::active() const {
    auto& s = *state_;
    std::lock_guard guard(s.m);
    return s.sender.has_value();
}

}  // namespace brimvale::engine::audio
