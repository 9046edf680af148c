#pragma once
// Places this program's own Xwayland windows through the compositor's IPC
// where the compositor ignores the places X11 windows ask for (sway centres
// floating ones).

#include "platform/result.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace brimvale::platform::linux {

// One place asked for one of this program's own Xwayland windows.
struct PlaceRequest {
    std::uint64_t xid = 0;
    std::string label;  // for the log
    std::string title;  // as the window shows it (Hyprland finds it by it)
    std::int32_t x = 0, y = 0;
    std::int32_t width = 0, height = 0;  // its size now, told apart from a twin by it
    bool keep_above = false;
};

// What one attempt to place a window came to; `again`: the compositor does
// not know the window yet (just mapped), worth another try.
struct PlaceAttempt {
    Result<void> placed;
    bool again = false;
};

// Places this program's own Xwayland windows through the compositor's IPC
// on a thread of its own, so a compositor that is slow or never answers
// never holds the caller (the interface's thread). The latest place asked
// for a window wins; a window the compositor does not know yet is tried
// again for a while. Compositors that ignore the places X11 windows ask for
// (sway centres floating ones) need it.
class CompositorWindowPlacer {
public:
    using Attempt = std::function<PlaceAttempt(const PlaceRequest&)>;
    // `compositor` names it in the log ("sway").
    CompositorWindowPlacer(std::string compositor, Attempt attempt);
    CompositorWindowPlacer(const CompositorWindowPlacer&) = delete;
    CompositorWindowPlacer& operator=(const CompositorWindowPlacer&) = delete;
    // The thread is left to end with the process.
    ~CompositorWindowPlacer() = default;
    void place(PlaceRequest request);

private:
    struct Shared {
        std::mutex lock;
        std::condition_variable wake;
        std::map<std::uint64_t, PlaceRequest> pending;
    };
    static void run(std::string compositor, Attempt attempt, std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace brimvale::platform::linux
