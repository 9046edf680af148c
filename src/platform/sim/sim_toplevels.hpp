#pragma once
// A simulated compositor toplevel list: the native windows of a Wayland
// session as a test sets them, and the activations asked of it.

#include "platform/compositor_windows.hpp"

#include <condition_variable>
#include <mutex>

namespace brimvale::platform::sim {

class SimToplevels : public ToplevelSource {
public:
    bool tells() override;
    std::vector<Toplevel> toplevels() override;
    std::uint64_t generation() override;
    // Activates the toplevel as the compositor would grant it.
    Result<void> activate(std::uint32_t serial) override;
    std::optional<std::uint32_t> pid_of(const Toplevel& toplevel) override;
    bool wait_past(std::uint64_t seen, std::chrono::milliseconds limit) override;

    // Whether the compositor tells at all (it does at first).
    void set_tells(bool tells);
    // Opens a toplevel (not activated) and answers its serial.
    std::uint32_t open(std::string app_id, std::string title, std::optional<std::uint32_t> pid = std::nullopt);
    // Activates one toplevel (0: none), as a click does.
    void set_activated(std::uint32_t serial);
    void set_fullscreen(std::uint32_t serial, bool fullscreen, std::optional<WindowPlacement> output);
    void close(std::uint32_t serial);
    std::size_t pid_lookups() const;

private:
    void changed();

    mutable std::mutex lock_;
    std::condition_variable cv_;
    bool tells_ = true;
    std::vector<Toplevel> list_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pids_;
    std::uint32_t next_ = 1;
    std::uint64_t generation_ = 0;
    std::size_t pid_lookups_ = 0;
};

}  // namespace brimvale::platform::sim
