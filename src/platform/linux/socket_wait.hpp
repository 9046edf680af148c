#pragma once
// Waits on a non-blocking socket of the compositors' IPC clients: until it is
// ready for `events` (POLLIN, POLLOUT) or the deadline passes. A signal
// interrupting the wait starts it again with the time that is left.

#include <chrono>
#include <cerrno>

#include <poll.h>

namespace brimvale::platform::linux {

// False on time-out or a failed poll.
inline bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

}  // namespace brimvale::platform::linux
