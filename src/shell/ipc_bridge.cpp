#include "shell/ipc_bridge.hpp"

#include "platform/durable_write.hpp"

#include "json_limits.hpp"
#include "log/log.hpp"
#include "shell/assets.hpp"
#include "shell/bounded_http_server.hpp"
#include "shell/page_protocol.hpp"
#include "shell/sim_shell.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace brimvale::shell {
namespace {

constexpr std::string_view kLogTarget = "brimvale_lib::shell::ipc_bridge";
constexpr char kLoopbackHost[] = "127.0.0.1";
constexpr std::size_t kTokenBytes = 32;
// Request threads: every open event stream holds one for its whole life.
// Connections still sending their request hold none.
constexpr std::size_t kWorkerThreads = kBridgeMaxEventClients + 16;
// httplib's own threads only hand each accepted connection to the reception.
constexpr std::size_t kAcceptThreads = 2;
// Connections waiting for their request at once; the one waiting longest
// is closed when another arrives beyond this.
constexpr std::size_t kMaxWaitingConnections = 64;
// Request bodies above this are refused (413) before they are read.
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
// How long a connection may wait for its next request's first byte.
constexpr time_t kKeepAliveSeconds = 2;
// A connection that sends nothing for this long is closed, so a few stalled
// clients cannot hold every worker (loopback clients send at once).
constexpr time_t kReadTimeoutSeconds = 1;
// The longest a client may take to send one whole request, head and body,
// from its first byte: loopback clients send at once, so only a stalling
// client comes near it (a pause between reads ends it sooner).
constexpr std::chrono::milliseconds kRequestReceiveLimit{5000};
// Requests with more header lines are refused (431); real clients send a dozen.
constexpr std::size_t kMaxHeaderCount = 64;
// How often a waiting /invoke looks whether the bridge is stopping.
constexpr auto kStopPollInterval = std::chrono::milliseconds(100);
// How long start waits for the listening thread to come up.
constexpr auto kListenStartTimeout = std::chrono::seconds(10);

constexpr char kJsonType[] = "application/json; charset=utf-8";

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(dump_json(body), kJsonType);
}

// The bridge's own refusals answer the shape of a failed command: a
// malformed or oversized request is the caller's to correct, the rest are
// internal.
void send_error(httplib::Response& res, int status, const std::string& error) {
    const ErrorCode code = status == 400 || status == 413 || status == 431 ? ErrorCode::InvalidArgument
                           : status == 404                ? ErrorCode::NotFound
                                                          : ErrorCode::Internal;
    Json body = invoke_error_fields(InvokeError(error, code));
    body["ok"] = false;
    send_json(res, status, body);
}

tl::expected<std::string, std::string> random_token() {
    std::array<unsigned char, kTokenBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return tl::unexpected(std::string("no random bytes for the bridge token"));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(bytes.size() * 2);
    for (const auto byte : bytes) {
        token += kHex[byte >> 4];
        token += kHex[byte & 0x0f];
    }
    return token;
}


// The bridge file is readable by its owner only: it holds the token.
constexpr unsigned kBridgeFileMode = 0600;

tl::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       const std::string& content) {
    auto written = platform::write_file_durably(path, content, {.mode = kBridgeFileMode});
    if (!written) return tl::unexpected(written.error().message());
    return {};
}

// Why a request is refused, or nullopt when it carries the token.
std::optional<std::string_view> authorization_problem(const std::string& header, const std::string& token) {
    // Exactly "Bearer <token>": the bridge's only client is our own page and
    // test harness, so no other spelling of the scheme or spacing is taken.
    constexpr std::string_view kScheme = "Bearer ";
    if (header.empty()) return "no Authorization header";
    std::string_view value(header);
    if (!value.starts_with(kScheme)) return "not a bearer token";
    value.remove_prefix(kScheme.size());
    // The length is public (always 64); the bytes are compared in constant time.
    if (value.size() != token.size() || CRYPTO_memcmp(value.data(), token.data(), token.size()) != 0) {
        return "wrong token";
    }
    return std::nullopt;
}

// One open GET /events stream.
struct EventClient {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> pending;  // formatted SSE messages
    bool greeted = false;
    bool closed = false;      // the bridge is stopping
    bool overflowed = false;  // fell kBridgeEventQueueLimit events behind
    // The window this stream stands for (?window=); nothing for a test
    // stream, which hears every event.
    std::optional<std::string> window;
};

// The open event streams. Shared with the shell's event tap, which may still
// be running on another thread for a moment after the tap is removed, so it
// must not reach into the bridge itself.
class EventFanout {
public:
    // False when the bridge is stopping or kBridgeMaxEventClients are open.
    bool add(const std::shared_ptr<EventClient>& client, std::string& refusal) {
        std::lock_guard lock(mutex_);
        if (closed_) {
            refusal = "IPC bridge is stopping";
            return false;
        }
        if (clients_.size() >= kBridgeMaxEventClients) {
            log::warn(kLogTarget, "refused an event stream: {} are open already", clients_.size());
            refusal = "too many event streams";
            return false;
        }
        clients_.push_back(client);
        return true;
    }

    void remove(const std::shared_ptr<EventClient>& client) {
        std::lock_guard lock(mutex_);
        clients_.remove(client);
    }

    // An event meant for one window (`target`) reaches that window's streams
    // and the streams without a window; others reach every stream.
    void broadcast(const std::string& event, const Json& payload, const std::optional<std::string>& target) {
        // Formatted once for every client. A JSON text has no raw newline, so
        // one data line carries it whole.
        const std::string message = "data: " + dump_json(Json{{"event", event}, {"payload", payload}}) + "\n\n";
        std::lock_guard lock(mutex_);
        for (const auto& client : clients_) {
            if (target && client->window && *client->window != *target) continue;
            {
                std::lock_guard client_lock(client->mutex);
                if (client->overflowed || client->closed) continue;
                if (client->pending.size() >= kBridgeEventQueueLimit) {
                    client->overflowed = true;
                } else {
                    client->pending.push_back(message);
                }
            }
            client->wake.notify_all();
        }
    }

    // Ends every open stream and refuses new ones.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (const auto& client : clients_) {
            {
                std::lock_guard client_lock(client->mutex);
                client->closed = true;
            }
            client->wake.notify_all();
        }
    }

private:
    std::mutex mutex_;
    std::list<std::shared_ptr<EventClient>> clients_;
    bool closed_ = false;
};

// The answer slot of one POST /invoke.
struct InvokeWaiter {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<InvokeResult> result;
};

class Bridge final : public IpcBridge {
public:
    Bridge(Shell& shell, std::filesystem::path info_path, std::optional<SimControl> sim, std::string token)
        : shell_(shell), info_path_(std::move(info_path)), sim_(std::move(sim)), token_(std::move(token)) {}

    ~Bridge() override { stop(); }

    tl::expected<void, std::string> start() {
        server_.new_task_queue = [] { return new httplib::ThreadPool(kAcceptThreads); };
        server_.set_keep_alive_timeout(kKeepAliveSeconds);
        server_.set_read_timeout(kReadTimeoutSeconds, 0);
        server_.set_payload_max_length(kMaxBodyBytes);
        // httplib refuses an oversized body on its own, with an empty answer:
        // give it the text and code every other refusal carries.
        httplib::Server::HandlerWithResponse on_error = [](const httplib::Request&, httplib::Response& res) {
            if (res.status != 413 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            send_error(res, 413, fmt::format("request body larger than {} bytes", kMaxBodyBytes));
            return httplib::Server::HandlerResponse::Handled;
        };
        server_.set_error_handler(std::move(on_error));
        install_routes();

        port_ = server_.bind_to_any_port(kLoopbackHost);
        if (port_ <= 0) return tl::unexpected(std::string("cannot listen on 127.0.0.1"));

        tap_id_ = shell_.add_routed_event_tap(
            [fanout = fanout_](const std::string& event, const Json& payload, const std::optional<std::string>& target) {
                fanout->broadcast(event, payload, target);
            });
        tap_installed_ = true;

        listener_ = std::thread([this] {
            server_.listen_after_bind();
            listen_returned_ = true;
        });
        // httplib's stop() does nothing until the loop runs, so stop() could
        // not end a loop that starts after it: wait for it here.
        const auto deadline = std::chrono::steady_clock::now() + kListenStartTimeout;
        while (!server_.is_running() && !listen_returned_) {
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!server_.is_running()) {
            stop();
            return tl::unexpected(std::string("the bridge's listening loop did not start"));
        }

        const Json info{{"port", port_}, {"token", token_}};
        if (auto written = write_file_atomically(info_path_, dump_json(info)); !written) {
            stop();
            return tl::unexpected("cannot write " + info_path_.string() + ": " + written.error());
        }
        info_written_ = true;
        log::warn(kLogTarget, "IPC test bridge listening on http://{}:{} (details in {})", kLoopbackHost, port_,
                  info_path_.string());
        return {};
    }

    int port() const override { return port_; }
    std::string token() const override { return token_; }
    std::filesystem::path info_file() const override { return info_path_; }

    void stop() override {
        if (stopped_.exchange(true)) return;
        if (tap_installed_) shell_.remove_event_tap(tap_id_);
        stopping_ = true;
        fanout_->close();
        if (listener_.joinable()) {
            // httplib's stop() is a no-op until its loop runs, and must not
            // be called twice: wait for the loop if it is still starting.
            while (!listen_returned_ && !server_.is_running()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!listen_returned_) server_.stop();
            listener_.join();
        }
        server_.shut_down();
        if (info_written_) remove_info_file();
        if (port_ > 0) log::info(kLogTarget, "IPC test bridge on port {} stopped", port_);
    }

private:
    void install_routes() {
        // The head alone decides: a refused request's body is never read, and
        // its connection closes after the answer.
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (refuse_by_head(req, res)) return httplib::Server::HandlerResponse::Handled;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // A client that waits for "100 Continue" before its body hears the
        // refusal instead.
        server_.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
            return refuse_by_head(req, res) ? res.status : 100;
        });

        server_.Post("/invoke", [this](const httplib::Request& req, httplib::Response& res) { on_invoke(req, res); });
        server_.Post("/emit", [this](const httplib::Request& req, httplib::Response& res) { on_emit(req, res); });
        server_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { on_events(req, res); });
        server_.Get("/sim/state", [this](const httplib::Request&, httplib::Response& res) { on_sim_state(res); });
        server_.Post(R"(/sim/([A-Za-z0-9_\-]+))",
                     [this](const httplib::Request& req, httplib::Response& res) { on_sim_action(req, res); });
        server_.Get(".*", [](const httplib::Request& req, httplib::Response& res) { on_asset(req, res); });
    }

    // Answers 431 or 401 when the request's head alone refuses it.
    bool refuse_by_head(const httplib::Request& req, httplib::Response& res) const {
        if (req.headers.size() > kMaxHeaderCount) {
            send_error(res, 431, "too many header lines");
            BoundedHttpServer::close_after_answer();
            return true;
        }
        // Two lengths leave the body's end a matter of which one a reader
        // believes: refused.
        if (req.get_header_value_count("Content-Length") > 1) {
            log::warn(kLogTarget, "refused {} {} from {}: more than one Content-Length", req.method, req.path,
                      req.remote_addr);
            send_error(res, 400, "more than one Content-Length header");
            BoundedHttpServer::close_after_answer();
            return true;
        }
        const auto problem = authorization_problem(req.get_header_value("Authorization"), token_);
        if (!problem) return false;
        log::warn(kLogTarget, "refused {} {} from {}: {}", req.method, req.path, req.remote_addr, *problem);
        res.set_header("WWW-Authenticate", "Bearer");
        send_error(res, 401, "unauthorized");
        BoundedHttpServer::close_after_answer();
        return true;
    }

    void on_invoke(const httplib::Request& req, httplib::Response& res) {
        if (!json_depth_within(req.body)) {
            send_error(res, 400, json_too_deep_message());
            return;
        }
        Json body = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
        if (body.is_discarded() || !body.is_object()) {
            send_error(res, 400, "request body is not a JSON object");
            return;
        }
        const auto cmd = body.find("cmd");
        if (cmd == body.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
            send_error(res, 400, "request body has no \"cmd\" string");
            return;
        }
        Json args = Json::object();
        if (const auto it = body.find("args"); it != body.end() && !it->is_null()) args = std::move(*it);
        const std::string name = cmd->get<std::string>();
        // The page's window label, kept by the page like its token; without
        // one the caller is no window and no shell command is granted.
        std::string window;
        if (const auto it = body.find("window"); it != body.end() && !it->is_null()) {
            if (!it->is_string()) {
                send_error(res, 400, "\"window\" is not a window label");
                return;
            }
            window = it->get<std::string>();
        }

        auto waiter = std::make_shared<InvokeWaiter>();
        shell_.dispatch_invoke(Invocation{name, std::move(args), std::move(window), [waiter](InvokeResult result) {
                                              {
                                                  std::lock_guard lock(waiter->mutex);
                                                  waiter->result = std::move(result);
                                              }
                                              waiter->answered.notify_all();
                                          }});

        const auto deadline = std::chrono::steady_clock::now() + kBridgeInvokeTimeout;
        std::unique_lock lock(waiter->mutex);
        while (!waiter->result) {
            if (stopping_) {
                send_error(res, 503, "IPC bridge is stopping");
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                log::warn(kLogTarget, "command {} did not answer within {} s", name, kBridgeInvokeTimeout.count());
                send_error(res, 504,
                           "command " + name + " did not answer within " +
                               std::to_string(kBridgeInvokeTimeout.count()) + " s");
                return;
            }
            waiter->answered.wait_until(lock, std::min(deadline, now + kStopPollInterval));
        }
        const InvokeResult result = std::move(*waiter->result);
        lock.unlock();
        if (result) {
            send_json(res, 200, Json{{"ok", true}, {"value", *result}});
        } else {
            Json body = invoke_error_fields(result.error());
            body["ok"] = false;
            send_json(res, 200, body);
        }
    }

    void on_emit(const httplib::Request& req, httplib::Response& res) {
        auto event = parse_page_event(req.body);
        if (!event) {
            send_error(res, 400, event.error());
            return;
        }
        // The sending window, when the page says it: a label like /invoke's.
        const Json body = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
        if (const auto it = body.find("window"); it != body.end() && !it->is_null() && !it->is_string()) {
            send_error(res, 400, "\"window\" is not a window label");
            return;
        }
        shell_.dispatch_page_event(event->event, event->payload, event->target);
        send_json(res, 200, Json{{"ok", true}, {"value", nullptr}});
    }

    void on_events(const httplib::Request& req, httplib::Response& res) {
        auto client = std::make_shared<EventClient>();
        if (req.has_param("window")) client->window = req.get_param_value("window");
        std::string refusal;
        if (!fanout_->add(client, refusal)) {
            send_error(res, 503, refusal);
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [client](std::size_t, httplib::DataSink& sink) { return pump_events(*client, sink); },
            [fanout = fanout_, client](bool) { fanout->remove(client); });
    }

    // Called by httplib again and again until it returns false (connection
    // lost) or calls sink.done() (stream over). Blocks at most one keep-alive
    // interval per call.
    static bool pump_events(EventClient& client, httplib::DataSink& sink) {
        const auto write = [&sink](std::string_view text) { return sink.write(text.data(), text.size()); };
        if (!client.greeted) {
            // Tells the client the stream (and its event tap) is in place.
            client.greeted = true;
            return write(": connected\n\n");
        }
        std::deque<std::string> batch;
        bool closed = false;
        bool overflowed = false;
        {
            std::unique_lock lock(client.mutex);
            client.wake.wait_for(lock, kBridgeKeepAliveInterval,
                                 [&client] { return client.closed || client.overflowed || !client.pending.empty(); });
            batch.swap(client.pending);
            closed = client.closed;
            overflowed = client.overflowed;
        }
        for (const auto& message : batch) {
            if (!write(message)) return false;
        }
        if (overflowed) {
            log::warn(kLogTarget, "event stream fell {} events behind; closing it", kBridgeEventQueueLimit);
        }
        if (closed || overflowed) {
            sink.done();
            return true;
        }
        if (batch.empty()) return write(": keep-alive\n\n");
        return true;
    }

    void on_sim_state(httplib::Response& res) {
        if (!sim_ || !sim_->state) {
            send_error(res, 404, "no simulation in this run");
            return;
        }
        Json state = sim_->state();
        // The file dialogs and the windows belong to the simulated shell, not
        // the platform.
        if (const auto* sim_shell = dynamic_cast<const SimShell*>(&shell_); sim_shell && state.is_object()) {
            state["dialogs"] = dialog_state(*sim_shell);
            state["shell_windows"] = shell_windows_state(*sim_shell);
        }
        send_json(res, 200, state);
    }

    void on_sim_action(const httplib::Request& req, httplib::Response& res) {
        if (!sim_ || !sim_->action) {
            send_error(res, 404, "no simulation in this run");
            return;
        }
        Json body = Json::object();
        if (!req.body.empty()) {
            body = parse_json_or_discarded(req.body);
            if (body.is_discarded()) {
                send_error(res, 400, "request body is not JSON");
                return;
            }
        }
        const std::string action = req.matches[1];
        // The dialogs, monitors, cursor and windows belong to the simulated
        // shell; every other action to the simulated platform.
        auto* sim_shell = dynamic_cast<SimShell*>(&shell_);
        auto shell_result = sim_shell ? handle_shell_sim_action(*sim_shell, action, body) : std::nullopt;
        auto result = shell_result ? std::move(*shell_result) : sim_->action(action, body);
        if (result) {
            send_json(res, 200, Json{{"ok", true}, {"value", *result}});
        } else {
            send_error(res, 400, result.error());
        }
    }

    static void on_asset(const httplib::Request& req, httplib::Response& res) {
        const auto page = serve_interface_request(req.path);
        res.status = 200;
        if (page.content_security_policy) res.set_header("Content-Security-Policy", *page.content_security_policy);
        // Pages change with every interface build; never serve a stale one.
        res.set_header("Cache-Control", "no-cache");
        const auto& bytes = page.asset.bytes;
        res.set_content(bytes.data(), bytes.size(), content_type_header(page.asset.mime_type).c_str());
    }

    void remove_info_file() {
        // Another start may have replaced the file since; leave that one.
        std::ifstream in(info_path_);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        in.close();
        const Json info = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (info.is_object() && info.value("token", std::string()) == token_) {
            std::error_code ec;
            std::filesystem::remove(info_path_, ec);
        }
    }

    Shell& shell_;
    const std::filesystem::path info_path_;
    const std::optional<SimControl> sim_;
    const std::string token_;

    BoundedHttpServer server_{kRequestReceiveLimit, kWorkerThreads, kMaxWaitingConnections};
    std::thread listener_;
    int port_ = -1;
    std::uint64_t tap_id_ = 0;
    bool tap_installed_ = false;
    bool info_written_ = false;
    std::atomic<bool> listen_returned_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stopped_{false};

    const std::shared_ptr<EventFanout> fanout_ = std::make_shared<EventFanout>();
};

}  // namespace

tl::expected<std::unique_ptr<IpcBridge>, std::string> start_ipc_bridge(Shell& shell,
                                                                       const std::filesystem::path& data_dir,
                                                                       const SimControl* sim_or_null) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return tl::unexpected("cannot create " + data_dir.string() + ": " + ec.message());

    auto token = random_token();
    if (!token) return tl::unexpected(token.error());

    std::optional<SimControl> sim;
    if (sim_or_null) sim = *sim_or_null;
    auto bridge = std::make_unique<Bridge>(shell, data_dir / kIpcBridgeInfoFileName, std::move(sim), std::move(*token));
    if (auto started = bridge->start(); !started) return tl::unexpected(started.error());
    return bridge;
}

}  // namespace brimvale::shell
