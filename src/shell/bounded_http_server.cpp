#include "shell/bounded_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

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
    // `received`: bytes of the connection already read, served first.
    DeadlineStream(socket_t sock, milliseconds read_timeout, milliseconds write_timeout, std::string received)
        : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout), buffer_(std::move(received)) {}

    // The next request must be received by `deadline`.
    void start_request(Clock::time_point deadline) { deadline_ = deadline; }

    bool has_buffered() const { return next_ < buffer_.size(); }

    // The bytes read but not yet taken (the start of a following request).
    std::string take_buffered() {
        std::string rest = buffer_.substr(next_);
        buffer_.clear();
        next_ = 0;
        return rest;
    }

    bool is_readable() const override {
        if (has_buffered()) return true;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
        return wait_for(sock_, POLLIN, std::min(left, read_timeout_));
    }

    bool is_writable() const override { return wait_for(sock_, POLLOUT, write_timeout_) && peer_still_there(); }

    ssize_t read(char* ptr, size_t size) override {
        if (!has_buffered()) {
            if (!is_readable()) return -1;
            if (size >= kReadChunk) return receive(ptr, size);
            buffer_.resize(kReadChunk);
            const ssize_t got = receive(buffer_.data(), buffer_.size());
            if (got <= 0) {
                buffer_.clear();
                next_ = 0;
                return got;
            }
            buffer_.resize(static_cast<std::size_t>(got));
            next_ = 0;
        }
        const std::size_t taken = std::min(size, buffer_.size() - next_);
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
    // 4 KiB reads: httplib's own receive buffer size.
    static constexpr std::size_t kReadChunk = 4096;
    std::string buffer_;
    std::size_t next_ = 0;
};

void close_connection(socket_t sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

// The bytes of `received` that a worker needs before it takes the request:
// the head and, when the head gives the body's length and the whole request
// fits in kMaxHeldBytes, the body too. A body the client sends only after an
// interim answer (Expect), one of another transfer coding, one too large to
// hold and a length that is no number are left to the worker, which reads or
// refuses them. Nothing while the head is incomplete.
std::optional<std::size_t> bytes_needed(const std::string& received);

// What the reception holds of one request at most. A whole head with more
// behind it is handed on as it is; a head still unfinished at this length is
// refused (431) and closed by the reception itself, so no worker ever waits
// for the rest of it.
constexpr std::size_t kMaxHeldBytes = 64 * 1024;

// The reception's own answer to a head over kMaxHeldBytes.
constexpr std::string_view kHeadTooLong =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The reception's own answer to a head holding a NUL byte, which no field of
// HTTP may hold (the parser behind would cut the field there).
constexpr std::string_view kHeadMalformed =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// True when the whole head at the start of `received` holds a NUL byte.
bool head_holds_nul(const std::string& received) {
    const std::size_t crlf = received.find("\r\n\r\n");
    const std::size_t lf = received.find("\n\n");
    const std::size_t head = std::min(crlf, lf);
    return head != std::string::npos && received.find('\0') < head;
}

std::optional<std::size_t> bytes_needed(const std::string& received) {
    const std::size_t crlf = received.find("\r\n\r\n");
    const std::size_t lf = received.find("\n\n");
    if (crlf == std::string::npos && lf == std::string::npos) return std::nullopt;
    const std::size_t head = std::min(crlf == std::string::npos ? std::string::npos : crlf + 4,
                                      lf == std::string::npos ? std::string::npos : lf + 2);
    std::optional<std::uint64_t> length;
    std::size_t line = received.find('\n');  // after the request line
    while (line != std::string::npos && line + 1 < head) {
        const std::size_t start = line + 1;
        const std::size_t end = std::min(received.find('\n', start), head);
        const std::string_view text(received.data() + start, end - start);
        line = end;
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(text.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string_view value = text.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
            value.remove_suffix(1);
        }
        if (name == "expect" || name == "transfer-encoding") return head;
        if (name == "content-length") {
            std::uint64_t parsed = 0;
            const auto [end_of_number, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
            if (error != std::errc() || end_of_number != value.data() + value.size() || length) return head;
            length = parsed;
        }
    }
    if (!length || *length > kMaxHeldBytes - std::min(head, kMaxHeldBytes)) return head;
    return head + static_cast<std::size_t>(*length);
}

}  // namespace

// Watches waiting connections on one thread until each one's request has
// arrived (its head, and a small body with it), then hands it to the
// server's workers, so that no worker waits for a client.
class Reception {
public:
    Reception(BoundedHttpServer& server, std::size_t max_waiting) : server_(server), max_waiting_(max_waiting) {
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~Reception() { stop(); }
    Reception(const Reception&) = delete;
    Reception& operator=(const Reception&) = delete;

    // Watches `sock`, whose next request starts with `received`, until that
    // request has arrived; its first byte must come by `first_byte_by`, the
    // rest within the server's request limit of the first.
    void add(socket_t sock, std::string received, Clock::time_point first_byte_by, std::size_t requests_left) {
        const auto now = Clock::now();
        Waiting w{sock, std::move(received), first_byte_by, requests_left};
        // A kept-alive client may have sent some or all of its next request already.
        if (!w.received.empty()) w.deadline = now + server_.request_limit_;
        switch (arrival(w)) {
            case Arrival::Whole: hand_over(w); return;
            case Arrival::HeadTooLong: refuse_head(w.sock); return;
            case Arrival::Malformed: refuse_head(w.sock, kHeadMalformed); return;
            case Arrival::Waiting: break;
        }
        {
            std::lock_guard lock(mutex_);
            if (!stopped_) {
                incoming_.push_back(std::move(w));
                w.sock = INVALID_SOCKET;
            }
        }
        if (w.sock != INVALID_SOCKET) {
            close_connection(w.sock);
            return;
        }
        wake();
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        if (wake_fd_ >= 0) ::close(wake_fd_);
        wake_fd_ = -1;
    }

private:
    struct Waiting {
        socket_t sock;
        std::string received;
        Clock::time_point deadline;
        std::size_t requests_left;
    };

    enum class Arrival { Waiting, Whole, HeadTooLong, Malformed };

    // A request goes to a worker only with its whole head (and a small body).
    static Arrival arrival(const Waiting& w) {
        const auto needed = bytes_needed(w.received);
        if (!needed) return w.received.size() >= kMaxHeldBytes ? Arrival::HeadTooLong : Arrival::Waiting;
        if (head_holds_nul(w.received)) return Arrival::Malformed;
        return w.received.size() >= std::min(*needed, kMaxHeldBytes) ? Arrival::Whole : Arrival::Waiting;
    }

    // Refuses a head that outgrew the limit unfinished and closes it.
    static void refuse_head(socket_t sock, std::string_view answer = kHeadTooLong) {
        (void)!::send(sock, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        close_connection(sock);
    }

    // A worker serves it (a stop closes it instead).
    void hand_over(Waiting& w) {
        if (server_.stopping()) {
            close_connection(w.sock);
            return;
        }
        server_.workers_->enqueue([&server = server_, sock = w.sock, received = std::move(w.received),
                                   left = w.requests_left]() mutable { server.serve(sock, std::move(received), left); });
    }

    void wake() {
        const std::uint64_t one = 1;
        if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
    }

    // Reads what `w` has sent; false when it is to be closed.
    static bool receive(Waiting& w) {
        char chunk[4096];
        while (w.received.size() < kMaxHeldBytes) {
            const ssize_t got = ::recv(w.sock, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            if (got == 0) return false;
            w.received.append(chunk, static_cast<std::size_t>(got));
            if (static_cast<std::size_t>(got) < sizeof chunk) break;
        }
        return true;
    }

    void run() {
        std::deque<Waiting> watched;
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopped_) break;
                for (auto& w : incoming_) watched.push_back(std::move(w));
                incoming_.clear();
            }
            // The longest waiting go first when there are too many.
            while (watched.size() > max_waiting_) {
                close_connection(watched.front().sock);
                watched.pop_front();
            }
            auto now = Clock::now();
            milliseconds wait = kStopPollInterval;
            fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
            for (const auto& w : watched) {
                fds.push_back(pollfd{w.sock, POLLIN, 0});
                wait = std::min(wait, std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(w.deadline - now)));
            }
            const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
            if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(milliseconds(1));
            if (ready > 0 && fds[0].revents != 0) {
                std::uint64_t count = 0;
                (void)!::read(wake_fd_, &count, sizeof count);
            }
            now = Clock::now();
            std::deque<Waiting> still;
            for (std::size_t i = 0; i < watched.size(); ++i) {
                Waiting& w = watched[i];
                bool keep = true;
                if (ready > 0 && fds[i + 1].revents != 0) {
                    const bool had_bytes = !w.received.empty();
                    keep = receive(w);
                    // The request's time runs from its first byte.
                    if (keep && !had_bytes && !w.received.empty()) w.deadline = now + server_.request_limit_;
                    const Arrival state = keep ? arrival(w) : Arrival::Waiting;
                    if (state == Arrival::Whole) {
                        hand_over(w);
                        continue;
                    }
                    if (state == Arrival::HeadTooLong || state == Arrival::Malformed) {
                        refuse_head(w.sock, state == Arrival::Malformed ? kHeadMalformed : kHeadTooLong);
                        continue;
                    }
                }
                if (!keep || now >= w.deadline || server_.stopping()) {
                    close_connection(w.sock);
                    continue;
                }
                still.push_back(std::move(w));
            }
            watched = std::move(still);
        }
        for (auto& w : watched) close_connection(w.sock);
        std::lock_guard lock(mutex_);
        for (auto& w : incoming_) close_connection(w.sock);
        incoming_.clear();
    }

    BoundedHttpServer& server_;
    const std::size_t max_waiting_;
    int wake_fd_ = -1;
    std::mutex mutex_;
    std::deque<Waiting> incoming_;
    bool stopped_ = false;
    std::thread thread_;
};

BoundedHttpServer::BoundedHttpServer(milliseconds request_limit, std::size_t workers, std::size_t max_waiting)
    : request_limit_(request_limit),
      workers_(std::make_unique<httplib::ThreadPool>(workers)),
      reception_(std::make_unique<Reception>(*this, max_waiting)) {}

BoundedHttpServer::~BoundedHttpServer() { shut_down(); }

void BoundedHttpServer::shut_down() {
    if (shut_down_.exchange(true)) return;
    reception_->stop();
    workers_->shutdown();
}

bool BoundedHttpServer::stopping() const { return shut_down_ || svr_sock_ == INVALID_SOCKET; }

void BoundedHttpServer::close_after_answer() { t_close_after_answer = true; }

bool BoundedHttpServer::process_and_close_socket(socket_t sock) {
    // No worker waits for a request: the reception watches the connection.
    const milliseconds keep_alive = seconds_and_micros(keep_alive_timeout_sec_, 0);
    if (stopping() || keep_alive_max_count_ == 0) {
        close_connection(sock);
        return false;
    }
    reception_->add(sock, {}, Clock::now() + keep_alive, keep_alive_max_count_);
    return true;
}

void BoundedHttpServer::serve(socket_t sock, std::string received, std::size_t requests_left) {
    const milliseconds keep_alive = seconds_and_micros(keep_alive_timeout_sec_, 0);
    const milliseconds read_timeout = seconds_and_micros(read_timeout_sec_, read_timeout_usec_);
    const milliseconds write_timeout = seconds_and_micros(write_timeout_sec_, write_timeout_usec_);
    DeadlineStream stream(sock, read_timeout, write_timeout, std::move(received));
    // What the reception did not hold (a large body) must come within the
    // request limit from here: the time the request waited for a worker is
    // not the client's.
    stream.start_request(Clock::now() + request_limit_);
    bool connection_closed = false;
    t_close_after_answer = false;
    const bool served = process_request(stream, requests_left <= 1, connection_closed, nullptr);
    const bool again = served && !connection_closed && !t_close_after_answer && requests_left > 1 && !stopping();
    t_close_after_answer = false;
    if (again) {
        // Between requests the connection waits in the reception again.
        reception_->add(sock, stream.take_buffered(), Clock::now() + keep_alive, requests_left - 1);
        return;
    }
    close_connection(sock);
}

}  // namespace brimvale::shell
