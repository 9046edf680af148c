// CPU cost of the push-to-talk poller while nothing is pressed: the polling
// thread runs for 10 s of real time on the simulated keyboard and its own
// thread CPU time is reported as a share of one core (goal: at most 0.5 %).

#include "app/events.hpp"
#include "hotkeys/hotkey_combo.hpp"
#include "hotkeys/ptt_poller.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "platform/sim/sim_platform.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_PttPollerIdleCpu(benchmark::State& state) {
    using namespace brimvale;
    platform::sim::SimOptions options;
    options.realtime_audio = false;
    options.watch_real_files = false;
    auto sim = platform::sim::make_sim(options);
    for (auto _ : state) {
        // A fresh hotkeys' state for each run: armed, Ctrl+Alt, not stopped.
        hotkeys::HotkeyState hotkey_state;
        // The poller sends nothing while idle; no shell is installed.
        brimvale::ShellEvents events;
        std::atomic<double> cpu{0};
        // The poller idles: nothing presses the hotkey, so it hands out no action.
        hotkeys::PttEnvironment env{
            .hotkeys = hotkey_state,
            .events = events,
            .actions = std::make_shared<hotkeys::PttActions>(),
            .keyboard = sim->keyboard,
            .windows = sim->windows,
            .engine_ready = [] { return true; },
            .own_main_window = [] { return std::int64_t{0}; },
        };
        const auto wall_start = std::chrono::steady_clock::now();
        std::thread poller([&] {
            const double c0 = thread_cpu_seconds();
            hotkeys::hotkey_polling_thread(env);
            cpu = thread_cpu_seconds() - c0;
        });
        std::this_thread::sleep_for(std::chrono::seconds(10));
        hotkey_state.set_hotkey_listener_stop(true);
        poller.join();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        state.counters["cpu_percent_of_core"] = 100.0 * cpu.load() / wall;
        state.counters["goal_percent"] = 0.5;
    }
}
BENCHMARK(BM_PttPollerIdleCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
