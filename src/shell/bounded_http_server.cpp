#include "shell/bounded_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace brimvale::shell {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a connection waiting for its next request looks whether the
// server is stopping.
constexpr milliseconds kStopPollInterval{100};

// Set by close_after_answer for the request this thread is serving.
thread_local bool t_close_after_answer = false;

milliseconds seconds_and_micros(time_t sec, time_t usec) {
    return milliseconds(sec * 1000 + usec / 1000);
}

// Whether `fd` becomes ready for `events` within `wait` (none left: false).
bool wait_for(int fd, short events, milliseconds wait) {
    if (wait.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const auto until = Clock::now() + wait;
    while (true) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

void address_text(const sockaddr_storage& address, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

// The connection as httplib reads and writes it. Every read must end before
// the deadline of the request being received; writes are bounded per call
// as httplib's own are. Reads go through a small buffer, as httplib's do,
// and bytes of a following request stay in it for that request.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(socket_t sock, milliseconds read_timeout, milliseconds write_timeout)
        : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

    // The next request must be received by `deadline`.
    void start_request(Clock::time_point deadline) { deadline_ = deadline; }

    bool has_buffered() const { return next_ < filled_; }

    bool is_readable() const override {
        if (has_buffered()) return true;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
        return wait_for(sock_, POLLIN, std::min(left, read_timeout_));
    }

    bool is_writable() const override { return wait_for(sock_, POLLOUT, write_timeout_) && peer_still_there(); }

    ssize_t read(char* ptr, size_t size) override {
        if (!has_buffered()) {
            if (!is_readable()) return -1;
            if (size >= buffer_.size()) return receive(ptr, size);
            const ssize_t got = receive(buffer_.data(), buffer_.size());
            if (got <= 0) return got;
            next_ = 0;
            filled_ = static_cast<std::size_t>(got);
        }
        const std::size_t taken = std::min(size, filled_ - next_);
        std::copy_n(buffer_.data() + next_, taken, ptr);
        next_ += taken;
        return static_cast<ssize_t>(taken);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        while (true) {
            const ssize_t sent = ::send(sock_, ptr, size, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            return sent;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_text(address, ip, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_text(address, ip, port);
    }

    socket_t socket() const override { return sock_; }

private:
    ssize_t receive(char* ptr, size_t size) const {
        while (true) {
            const ssize_t got = ::recv(sock_, ptr, size, 0);
            if (got < 0 && errno == EINTR) continue;
            return got;
        }
    }

    // False once the peer has closed its end (an event stream's client left).
    bool peer_still_there() const {
        pollfd entry{sock_, POLLIN, 0};
        if (::poll(&entry, 1, 0) <= 0) return true;
        char byte = 0;
        return ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    socket_t sock_;
    Clock::time_point deadline_ = Clock::now();
    milliseconds read_timeout_;
    milliseconds write_timeout_;
    // 4 KiB: httplib's own receive buffer size.
    std::array<char, 4096> buffer_{};
    std::size_t next_ = 0;
    std::size_t filled_ = 0;
};

}  // namespace

void BoundedHttpServer::close_after_answer() { t_close_after_answer = true; }

bool BoundedHttpServer::process_and_close_socket(socket_t sock) {
    const milliseconds keep_alive = seconds_and_micros(keep_alive_timeout_sec_, 0);
    const milliseconds read_timeout = seconds_and_micros(read_timeout_sec_, read_timeout_usec_);
    const milliseconds write_timeout = seconds_and_micros(write_timeout_sec_, write_timeout_usec_);
    bool served = false;
    DeadlineStream stream(sock, read_timeout, write_timeout);
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        // Wait for the next request's first byte (or the end of the
        // connection) for the keep-alive time, looking out for a stop.
        bool ready = stream.has_buffered();
        for (auto waited = milliseconds(0); !ready && waited < keep_alive && svr_sock_ != INVALID_SOCKET;
             waited += kStopPollInterval) {
            ready = wait_for(sock, POLLIN, std::min(kStopPollInterval, keep_alive - waited));
        }
        if (!ready) break;
        stream.start_request(Clock::now() + request_limit_);
        bool connection_closed = false;
        t_close_after_answer = false;
        served = process_request(stream, left == 1, connection_closed, nullptr);
        if (!served || connection_closed || t_close_after_answer) break;
    }
    t_close_after_answer = false;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

}  // namespace brimvale::shell
