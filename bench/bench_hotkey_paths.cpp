// Hotkey press to recording start on each way the keys reach the
// push-to-talk poller, and what each costs while nothing is pressed.
//
// Each path runs the real polling thread (hold mode, Ctrl+Alt) over its
// keyboard and times a press of the hotkey, made once the poller has gone
// idle (waiting for input rather than polling), to the start request it hands
// out; then counts the polling thread's wake-ups (voluntary context
// switches) over an idle window, and those of the keyboard's own wait for
// input alone, with a limit longer than the window:
//   - X11Keymap: XQueryKeymap with XInput 2's raw events, keys pressed with
//     XTest (needs DISPLAY: run under scripts/with-desktop);
//   - InputDevices: the input-device reader fed the kernel's records through
//     a pipe, as a keyboard device would send them, under an X11 session's
//     rule (the idle poller still reads the keys every 250 ms);
//   - InputDevicesOnWayland: the same on a Wayland session, where the idle
//     poller sleeps until a key or a change of the recording wakes it.
// The compositor bindings' hand-over (--start-transcription) and the
// GlobalShortcuts portal's Activated are timed on the real program by
// bench/bench_hotkey_paths.py.
//
//     scripts/with-desktop build/bench_hotkey_paths

#include "app/events.hpp"
#include "hotkeys/hotkey_path.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "hotkeys/ptt_actions.hpp"
#include "hotkeys/ptt_poller.hpp"
#include "platform/linux/evdev_keyboard.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_keyboard.hpp"
#include "platform/linux/xtest_injector.hpp"
#include "platform/sim/sim_platform.hpp"

#include <benchmark/benchmark.h>
#include <linux/input.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace brimvale;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPresses = 6;
// Longer than the poller's 2 s back-off: each press finds it idle.
constexpr auto kSettle = 2500ms;
constexpr auto kIdleWindow = 10s;

long voluntary_switches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
    }
    return -1;
}

// How the bench presses and releases the hotkey on one path.
struct Path {
    std::shared_ptr<platform::KeyboardState> keyboard;
    std::function<void(bool down)> hotkey;
    bool wayland = false;  // the session the poller is told of
};

void run_path(benchmark::State& state, Path path) {
    auto sim = platform::sim::make_sim({});
    for (auto _ : state) {
        hotkeys::HotkeyPaths paths;
        paths.set_session(path.wayland);
        hotkeys::HotkeyState hotkey_state;
        brimvale::ShellEvents events;
        auto actions = std::make_shared<hotkeys::PttActions>();
        hotkeys::PttEnvironment env{
            .hotkeys = hotkey_state,
            .events = events,
            .actions = actions,
            .keyboard = path.keyboard,
            .windows = sim->windows,
            .paths = &paths,
            .engine_ready = [] { return true; },
            .own_main_window = [] { return std::int64_t{0}; },
        };
        std::mutex lock;
        std::condition_variable changed;
        std::vector<Clock::time_point> starts;
        int stops = 0;
        std::thread taker([&] {
            while (auto action = actions->next()) {
                std::lock_guard guard(lock);
                if (std::holds_alternative<dictation_value::StartRequest>(*action)) {
                    starts.push_back(Clock::now());
                    hotkey_state.set_is_recording(true);
                } else {
                    ++stops;
                    hotkey_state.set_is_recording(false);
                }
                changed.notify_all();
            }
        });
        std::atomic<pid_t> poller_tid{0};
        std::thread poller([&] {
            poller_tid = static_cast<pid_t>(::syscall(SYS_gettid));
            hotkeys::hotkey_polling_thread(env);
        });

        std::vector<double> latencies;
        for (int i = 0; i < kPresses; ++i) {
            std::this_thread::sleep_for(kSettle);
            const auto pressed = Clock::now();
            path.hotkey(true);
            std::unique_lock guard(lock);
            if (!changed.wait_for(guard, 5s, [&] { return starts.size() > latencies.size(); })) {
                state.SkipWithError("the press started no recording");
                break;
            }
            latencies.push_back(std::chrono::duration<double, std::milli>(starts.back() - pressed).count());
            guard.unlock();
            path.hotkey(false);
            guard.lock();
            changed.wait_for(guard, 5s, [&] { return stops > i; });
        }

        std::this_thread::sleep_for(kSettle);
        const long before = voluntary_switches(poller_tid);
        std::this_thread::sleep_for(kIdleWindow);
        const long after = voluntary_switches(poller_tid);

        hotkey_state.set_hotkey_listener_stop(true);
        poller.join();
        actions->close();
        taker.join();

        // The keyboard's own wait, with a limit beyond the window.
        std::atomic<long> wait_switches{0};
        std::thread waiter([&] {
            (void)path.keyboard->snapshot();
            rusage r0{}, r1{};
            getrusage(RUSAGE_THREAD, &r0);
            (void)path.keyboard->wait_for_input(kIdleWindow + 5s);
            getrusage(RUSAGE_THREAD, &r1);
            wait_switches = r1.ru_nvcsw - r0.ru_nvcsw;
        });
        std::this_thread::sleep_for(kIdleWindow);
        path.hotkey(true);  // ends the wait
        waiter.join();
        path.hotkey(false);

        if (!latencies.empty()) {
            std::sort(latencies.begin(), latencies.end());
            state.counters["press_to_start_ms_median"] = latencies[latencies.size() / 2];
            state.counters["press_to_start_ms_max"] = latencies.back();
        }
        const double window_s = std::chrono::duration<double>(kIdleWindow).count();
        state.counters["poller_idle_wakeups_per_s"] = static_cast<double>(after - before) / window_s;
        state.counters["keyboard_wait_idle_wakeups"] = static_cast<double>(wait_switches.load());
    }
}

void BM_HotkeyX11Keymap(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        state.SkipWithError("no DISPLAY: run it under scripts/with-desktop");
        for (auto _ : state) {
        }
        return;
    }
    auto x11 = std::make_shared<platform::linux::X11Connection>();
    auto xtest = std::make_shared<platform::linux::XTestInputInjector>(x11);
    run_path(state, {std::make_shared<platform::linux::X11KeyboardState>(x11), [xtest](bool down) {
                         if (down) {
                             (void)xtest->key_down("ctrl");
                             (void)xtest->key_down("alt");
                         } else {
                             (void)xtest->key_up("alt");
                             (void)xtest->key_up("ctrl");
                         }
                     }});
}
BENCHMARK(BM_HotkeyX11Keymap)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void input_devices_path(benchmark::State& state, bool wayland) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipe");
        for (auto _ : state) {
        }
        return;
    }
    const auto folder = std::filesystem::temp_directory_path() / ("bv-bench-input-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto keys = std::make_shared<platform::linux::EvdevKeyboardState>(folder.string());
    keys->add_source("event0", platform::linux::raw_event_source(brimvale::UniqueFd(fds[0])));
    auto in = std::make_shared<brimvale::UniqueFd>(fds[1]);
    run_path(state, {keys, [in](bool down) {
                         // Ctrl then Alt, each with its report, in one write as a
                         // keyboard's driver queues them.
                         std::vector<input_event> events;
                         for (unsigned code : {KEY_LEFTCTRL, KEY_LEFTALT}) {
                             input_event key{};
                             key.type = EV_KEY;
                             key.code = static_cast<decltype(key.code)>(code);
                             key.value = down ? 1 : 0;
                             input_event report{};
                             report.type = EV_SYN;
                             events.push_back(key);
                             events.push_back(report);
                         }
                         const auto bytes = static_cast<ssize_t>(events.size() * sizeof(input_event));
                         if (::write(in->get(), events.data(), static_cast<size_t>(bytes)) != bytes) std::abort();
                     },
                     wayland});
    std::filesystem::remove_all(folder);
}

void BM_HotkeyInputDevices(benchmark::State& state) { input_devices_path(state, false); }
BENCHMARK(BM_HotkeyInputDevices)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HotkeyInputDevicesOnWayland(benchmark::State& state) { input_devices_path(state, true); }
BENCHMARK(BM_HotkeyInputDevicesOnWayland)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
