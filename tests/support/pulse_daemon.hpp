#pragma once
// A PulseAudio daemon of the test's own, in a fresh runtime folder, with the
// modules the test names and a socket that PULSE_SERVER points at while it
// lives. Tests skip when it cannot start (no pulseaudio installed, or a
// machine where it refuses to run).

#include "support/test_data_root.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::testing {

class PulseDaemon {
public:
    // `modules`: each a module with its arguments, as given to -L.
    explicit PulseDaemon(const std::vector<std::string>& modules) {
        if (std::system("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1") != 0) return;
        dir_ = make_temp_dir("pulse");
        socket_ = dir_ / "native";
        env_ = "XDG_RUNTIME_DIR=" + dir_.string() + " PULSE_RUNTIME_PATH=" + dir_.string() +
               " PULSE_SERVER=unix:" + socket_.string() + " ";
        // Off the session bus: a daemon that finds its bus name taken (by a
        // test running beside this one) refuses to start.
        std::string start = env_ + "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY pulseaudio -D -n --exit-idle-time=-1 "
                                   "--log-target=file:" + (dir_ / "pulse.log").string();
        for (const auto& m : modules) start += " -L '" + m + "'";
        start += " -L 'module-native-protocol-unix socket=" + socket_.string() + "' >/dev/null 2>&1";
        if (std::system(start.c_str()) != 0) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!std::filesystem::exists(socket_)) {
            if (std::chrono::steady_clock::now() > until) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        started_ = true;
        ::setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
    }

    // Stops the daemon. Connections to it should be closed first.
    ~PulseDaemon() {
        if (!started_) return;
        (void)run("pactl exit");
        ::unsetenv("PULSE_SERVER");
    }

    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    bool started() const { return started_; }

    // Runs a shell command (pactl, paplay, ...) against this daemon, its
    // output dropped; answers the exit status.
    int run(const std::string& command) const {
        return std::system((env_ + command + " >/dev/null 2>&1").c_str());
    }

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path socket_;
    std::string env_;
    bool started_ = false;
};

}  // namespace brimvale::testing
