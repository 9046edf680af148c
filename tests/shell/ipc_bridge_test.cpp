/*
 * Drives the loopback HTTP bridge from a client's side and checks who is let in, how commands and
 * events travel, what the interface and simulation routes answer, and how shutdown ends open
 * requests. The fixture runs a simulated shell on a second thread; a request enters through the
 * bridge, is handled by the shell's invoke handler, and comes back as JSON or as event-stream
 * text. Tests call start() before client() or post_json(), because both read the port and token
 * from bridge_. The handler and the test thread share labels_ and hung_, guarded by mutex_.
 */
#include "shell/assets.hpp"
#include "shell/ipc_bridge.hpp"
#include "shell/sim_shell.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

namespace brimvale::shell {
namespace {

using namespace std::chrono_literals;

// An upper bound for waits on other threads. The waits return as soon as their condition holds, so
// a passing run does not spend these ten seconds.
constexpr auto kWait = 10s;

// Parses with exceptions turned off: a missing or malformed file gives a discarded value, for
// which is_object() is false, so a test can report it as a failed check.
Json read_json_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return Json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), nullptr,
                       false);
}

// A bridge over a running sim shell whose handler knows "echo" (answers its
// arguments), "fail" (answers an error), "refuse" (answers a coded refusal
// with its reason) and "hang" (keeps the responder).
// Sends `request` as it is to 127.0.0.1:`port` and answers the status of the
// reply's first line (0 when none came).
int raw_request_status(int port, const std::string& request) {
    // A plain socket is used because an HTTP client library builds the head itself. Here tabs, a
    // NUL byte and a repeated Content-Length must reach the server exactly as written.
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that keeps the connection open without answering makes recv fail after 30 seconds.
    // The read loop then ends and the function answers 0 where it would otherwise block the test.
    timeval timeout{30, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string reply;
    // MSG_NOSIGNAL matters when the server closes early: without it the write could raise SIGPIPE
    // and kill the whole test process. A partial send counts as a failure and leaves the reply
    // empty.
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(sock, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char chunk[512];
        // The status line may arrive in pieces, so the search runs over the text gathered so far
        // and not over the latest chunk. Reading stops at the first line end; the rest of the head
        // and the body are not needed.
        while (reply.find("\r\n") == std::string::npos) {
            const ssize_t got = ::recv(sock, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            reply.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(sock);
    // "HTTP/1.1 200 OK"
    if (reply.size() < 12 || !reply.starts_with("HTTP/1.1 ")) return 0;
    // "HTTP/1.1 " is nine characters long, so the code sits at indexes 9 to 11, which the minimum
    // size of 12 guarantees. "HTTP/1.1 401 Unauthorized" gives 401.
    return std::stoi(reply.substr(9, 3));
}

// Owns the folder, the shell, its loop thread and the bridge. The handler captures the fixture
// itself, so the loop has to be joined before the members are destroyed. The bridge is not started
// in SetUp, which lets a test choose whether it gets a simulation or tries a start that must fail.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array,
        // and dir_ can be set only after the call.
        char pattern[] = "/tmp/brimvale-bridge-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        shell_ = create_sim_shell();
        // The label is recorded before the command is looked at, so labels_ counts declined
        // commands too. Returning false declines the command and leaves the "not found" answer to
        // the shell; returning true takes responsibility for answering through the responder.
        shell_->set_invoke_handler([this](Invocation& invocation) {
            std::lock_guard lock(mutex_);
            labels_.push_back(invocation.window_label);
            if (invocation.cmd == "echo") {
                invocation.respond(invocation.args);
            } else if (invocation.cmd == "fail") {
                // A bare string carries no code of its own; the client sees it as "internal".
                invocation.respond(tl::unexpected(std::string("it broke")));
            } else if (invocation.cmd == "refuse") {
                // An AppError brings a code and a reason along: the client sees "busy" and
                // "model_still_loading", and the text gains the prefix "Engine error: ".
                invocation.respond(tl::unexpected(
                    InvokeError(AppError(AppErrorKind::Engine, AppErrorReason::ModelStillLoading, "still loading"))));
            } else if (invocation.cmd == "hang") {
                // Keeping a copy of the responder leaves the request unanswered after the handler
                // returns. The list is changed under mutex_, so a test waiting on hung_arrived_
                // cannot miss the arrival between its check and its sleep.
                hung_.push_back(invocation.respond);
                hung_arrived_.notify_all();
            } else {
                return false;
            }
            return true;
        });
        // Started last, so the loop begins with the handler already in place.
        loop_ = std::thread([this] { shell_->run(); });
    }

    void TearDown() override {
        // The order matters. The bridge goes first, while the shell it was given is still alive
        // and its loop still runs. The kept responders are dropped next, then the loop is ended
        // and joined, and the folder is removed once the bridge no longer uses it.
        bridge_.reset();
        {
            // The loop is still running here and its handler may touch hung_, so the lock is
            // needed even during teardown.
            std::lock_guard lock(mutex_);
            hung_.clear();
        }
        // run() returns because of this call; without it the join below would wait forever.
        shell_->exit(0);
        loop_.join();
        std::filesystem::remove_all(dir_);
    }

    // With a null `sim` the bridge answers the simulation routes with 404. A test that starts
    // twice resets bridge_ in between, so that the old bridge has ended before the new one writes
    // the same info file.
    void start(const SimControl* sim = nullptr) {
        auto bridge = start_ipc_bridge(*shell_, dir_, sim);
        ASSERT_TRUE(bridge) << bridge.error();
        bridge_ = std::move(*bridge);
    }

    // Port and token are read at the time of the call, so a client made before a restart would
    // carry the old token. Passing false leaves the Authorization header out, for tests that send
    // their own or none.
    std::unique_ptr<httplib::Client> client(bool with_token = true) const {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", bridge_->port());
        client->set_read_timeout(30, 0);
        if (with_token) client->set_bearer_token_auth(bridge_->token().c_str());
        return client;
    }

    // Uses a fresh authorised client for the request and checks status and content type for
    // failures as well as successes, since both are answered as JSON. Without a response it
    // records a failure and returns null; a body that is not JSON comes back as a discarded value.
    Json post_json(const std::string& path, const std::string& body, int expected_status) {
        const auto res = client()->Post(path.c_str(), body, "application/json");
        if (!res) {
            ADD_FAILURE() << "no response for " << path;
            return nullptr;
        }
        EXPECT_EQ(res->status, expected_status) << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
        return Json::parse(res->body, nullptr, false);
    }

    std::filesystem::path dir_;
    std::unique_ptr<SimShell> shell_;
    std::thread loop_;
    std::unique_ptr<IpcBridge> bridge_;

    // Guards labels_ and hung_, which the handler changes on the shell's thread while tests read
    // them. hung_arrived_ is waited on with this same mutex.
    std::mutex mutex_;
    std::condition_variable hung_arrived_;
    std::vector<std::string> labels_;
    std::vector<Responder> hung_;
};

// A client finds the bridge through this file, so its content must match the running bridge, its
// mode must keep other users out, and it must be gone once the bridge has stopped.
TEST_F(BridgeTest, InfoFileHoldsPortAndTokenPrivatelyUntilStop) {
    start();
    const auto path = dir_ / "ipc-bridge.json";
    ASSERT_EQ(bridge_->info_file(), path);

    const Json info = read_json_file(path);
    ASSERT_TRUE(info.is_object()) << info;
    EXPECT_EQ(info.size(), 2u);
    EXPECT_EQ(info.value("port", 0), bridge_->port());
    const auto token = info.value("token", std::string());
    EXPECT_EQ(token, bridge_->token());
    // 64 lower-case hexadecimal digits, two for a byte, spell a token of 32 bytes.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that stat reports in the same field. 0600 leaves reading
    // and writing to the owner and nothing to group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing left over from the atomic replace.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);

    // TearDown destroys the bridge after this, so a bridge has to accept being stopped first and
    // destroyed later.
    bridge_->stop();
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The file is compared as well as the object: the second start must replace what the first one
// published, or clients would go on reading a token that no longer works.
TEST_F(BridgeTest, EachStartHasItsOwnToken) {
    start();
    const auto first = bridge_->token();
    bridge_.reset();
    start();
    EXPECT_NE(bridge_->token(), first);
    EXPECT_EQ(read_json_file(dir_ / "ipc-bridge.json").value("token", std::string()), bridge_->token());
}

TEST_F(BridgeTest, RefusesEveryRouteWithoutTheRightBearerToken) {
    start();
    const std::string token = bridge_->token();
    std::string off_by_one = token;
    // Gives a token of the same length, still hexadecimal, that surely differs in its last digit:
    // one ending in '0' now ends in '1', and one ending in 'c' now ends in '0'. A comparison that
    // stopped early would accept it.
    off_by_one.back() = off_by_one.back() == '0' ? '1' : '0';

    struct Case {
        const char* name;
        // nullopt sends no Authorization header, while an empty string sends the header without a
        // value.
        std::optional<std::string> authorization;
    };
    const std::vector<Case> cases{
        {"no header", std::nullopt},
        {"empty", ""},
        {"wrong token", "Bearer " + std::string(64, 'a')},
        {"last digit differs", "Bearer " + off_by_one},
        {"token with extra character", "Bearer " + token + "0"},
        {"token prefix", "Bearer " + token.substr(0, 32)},
        {"token without scheme", token},
        {"basic scheme", "Basic " + token},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto http = client(/*with_token=*/false);
        httplib::Headers headers;
        if (c.authorization) headers.emplace("Authorization", *c.authorization);
        for (const char* path : {"/", "/index.html", "/events", "/sim/state"}) {
            SCOPED_TRACE(path);
            // Only the status is read: were an event stream opened by
            // mistake, reading its body would never end.
            int status = 0;
            // Returning false from the response callback aborts the request once the head has
            // arrived. The result of Get is then an error and is ignored; the captured status
            // counts, and its starting 0 fails the check if no head came.
            http->Get(
                path, headers,
                [&status](const httplib::Response& response) {
                    status = response.status;
                    return false;
                },
                [](const char*, size_t) { return true; });
            EXPECT_EQ(status, 401);
        }
        const auto invoke = http->Post("/invoke", headers, R"({"cmd": "echo"})", "application/json");
        ASSERT_TRUE(invoke);
        EXPECT_EQ(invoke->status, 401);
    }
    // The token in a query string is not accepted either.
    const auto query = client(false)->Get(("/?token=" + token).c_str());
    ASSERT_TRUE(query);
    EXPECT_EQ(query->status, 401);

    // The status alone would not show a command that ran before its request was refused. An empty
    // labels_ shows that the handler saw none of them.
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(labels_.empty()) << "a refused request reached the handler";
}

// The bytes of the head as a client sends them: the scheme's case, the
// spacing and a byte after the token all count, and two body lengths are
// refused before the body is read.
TEST_F(BridgeTest, AcceptsOnlyTheExactBearerHeaderAndOneBodyLength) {
    start();
    const std::string token = bridge_->token();
    const std::string body = R"({"cmd": "echo", "args": 1})";
    // `lengths` brings its own line ends, so the "\r\n" after it is the blank line that closes the
    // head. "Connection: close" asks the server not to keep the connection after its answer.
    const auto request = [&](const std::string& authorization, const std::string& lengths) {
        return "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               "Content-Type: application/json\r\nAuthorization: " +
               authorization + "\r\n" + lengths + "\r\n" + body;
    };
    // The body is 26 bytes long, so this line reads "Content-Length: 26". Sending it twice is
    // refused just like sending 26 and then 2: a second length is an error even when both agree.
    const std::string one_length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    struct Case {
        const char* name;
        std::string authorization;
        std::string lengths;
        int status;
    };
    const std::vector<Case> cases{
        {"exact", "Bearer " + token, one_length, 200},
        {"lower-case scheme", "bearer " + token, one_length, 401},
        {"upper-case scheme", "BEARER " + token, one_length, 401},
        {"two spaces", "Bearer  " + token, one_length, 401},
        {"tab", "Bearer\t" + token, one_length, 401},
        // No field may hold a NUL: the head is refused before it is parsed.
        {"trailing NUL", "Bearer " + token + std::string(1, '\0'), one_length, 400},
        {"two equal lengths", "Bearer " + token, one_length + one_length, 400},
        {"two lengths", "Bearer " + token, one_length + "Content-Length: 2\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raw_request_status(bridge_->port(), request(c.authorization, c.lengths)), c.status);
    }
    std::lock_guard lock(mutex_);
    // Of the eight requests the first alone may reach the handler; the other seven must be turned
    // away before dispatch.
    EXPECT_EQ(labels_.size(), 1u) << "a refused request reached the handler";
}

// A handler's failure is still a successful HTTP exchange: status 200 with "ok" false. Status 400
// is kept for requests the bridge cannot turn into a command. Nested values, null and a non-ASCII
// key must survive the trip, and absent "args" reach the handler as an empty object.
TEST_F(BridgeTest, InvokeRoundTripsValuesAndErrors) {
    start();
    EXPECT_EQ(post_json("/invoke", R"({"cmd": "echo", "args": {"a": [1, "x", null], "é": true}})", 200),
              (Json{{"ok", true}, {"value", {{"a", {1, "x", nullptr}}, {"é", true}}}}));
    EXPECT_EQ(post_json("/invoke", R"({"cmd": "echo"})", 200), (Json{{"ok", true}, {"value", Json::object()}}));
    // A failure carries its code beside the unchanged text, and its reason when it has one.
    EXPECT_EQ(post_json("/invoke", R"({"cmd": "fail", "args": {}})", 200),
              (Json{{"ok", false}, {"error", "it broke"}, {"code", "internal"}}));
    EXPECT_EQ(post_json("/invoke", R"({"cmd": "refuse", "args": {}})", 200),
              (Json{{"ok", false},
                    {"error", "Engine error: still loading"},
                    {"code", "busy"},
                    {"reason", "model_still_loading"}}));
    EXPECT_EQ(post_json("/invoke", R"({"cmd": "nope", "args": {}})", 200),
              (Json{{"ok", false}, {"error", "command nope not found"}, {"code", "not_found"}}));
    // The bridge's own refusal of a malformed request has the same shape.
    EXPECT_EQ(post_json("/invoke", R"({"args": {}})", 400).value("code", ""), "invalid_argument");

    std::lock_guard lock(mutex_);
    // Two echoes, "fail", "refuse" and the declined "nope" make five entries; the malformed
    // request adds none. The labels are empty because a request over the bridge comes from no
    // window of the shell.
    EXPECT_EQ(labels_, std::vector<std::string>(5, ""));
}

// Covers an empty body, text that is not JSON, JSON that is not an object, and a "cmd" that is
// absent, of the wrong type or empty.
TEST_F(BridgeTest, MalformedInvokeBodiesAreRefusedWith400) {
    start();
    for (const char* body : {"", "not json", "[1, 2]", "{}", R"({"cmd": 5})", R"({"cmd": ""})"}) {
        SCOPED_TRACE(body);
        const Json answer = post_json("/invoke", body, 400);
        // The default is the wrong answer on purpose: an object without "ok" yields true and fails
        // the check.
        EXPECT_EQ(answer.value("ok", true), false);
        EXPECT_FALSE(answer.value("error", std::string()).empty());
    }
}

TEST_F(BridgeTest, EventStreamCarriesEmittedEventsAndEndsWhenBridgeStops) {
    start();
    std::mutex mutex;
    std::condition_variable changed;
    std::string received;
    std::string content_type;

    // Get returns only when the stream ends, so it runs on another thread while the test emits
    // events and watches the text arrive.
    auto stream = std::async(std::launch::async, [&] {
        auto http = client();
        return http->Get(
            "/events",
            [&](const httplib::Response& response) {
                std::lock_guard lock(mutex);
                content_type = response.get_header_value("Content-Type");
                return true;
            },
            [&](const char* data, size_t length) {
                {
                    std::lock_guard lock(mutex);
                    received.append(data, length);
                }
                changed.notify_all();
                return true;
            });
    });
    // The predicate looks at the whole text received so far, so it also succeeds when the text
    // came before the wait began or was split between two chunks.
    const auto wait_for_text = [&](std::string_view text) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return received.find(text) != std::string::npos; });
    };

    // The greeting comes after the stream's tap is in place.
    ASSERT_TRUE(wait_for_text(": connected\n\n"));
    // The line break inside the payload must travel as a JSON escape. A raw one would split the
    // data line and cut the message in two.
    shell_->emit("bv:recording_started", Json{{"n", 1}, {"text", "line\nbreak"}});
    shell_->dispatch_page_event("splash:ready", nullptr, std::nullopt);
    ASSERT_TRUE(wait_for_text("splash:ready"));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(content_type, "text/event-stream");
        // "data: " is six characters and a blank line ends the message. With `first` at 13 and
        // `end` at 60, the JSON starts at 19 and is 60 - 13 - 6 = 41 characters long.
        const auto first = received.find("data: ");
        ASSERT_NE(first, std::string::npos);
        const auto end = received.find("\n\n", first);
        ASSERT_NE(end, std::string::npos);
        const Json message = Json::parse(received.substr(first + 6, end - first - 6), nullptr, false);
        EXPECT_EQ(message, (Json{{"event", "bv:recording_started"}, {"payload", {{"n", 1}, {"text", "line\nbreak"}}}}));
        EXPECT_NE(received.find(R"(data: {"event":"splash:ready","payload":null})"), std::string::npos);
    }

    // Must come before the test returns: the future made by std::async waits for its thread when
    // destroyed, and that happens before TearDown would stop the bridge.
    bridge_->stop();
    ASSERT_EQ(stream.wait_for(kWait), std::future_status::ready) << "stream still open after stop";
}

// A page counts its event stream as in place once the response begins (and
// only then sends the events the back end answers with events), so the
// stream must be in the audience before the first byte of the answer.
TEST_F(BridgeTest, EventStreamHearsEventsSentAsSoonAsItsAnswerBegins) {
    start();
    std::mutex mutex;
    std::condition_variable changed;
    std::string received;
    auto stream = std::async(std::launch::async, [&] {
        auto http = client();
        return http->Get(
            "/events",
            [&](const httplib::Response&) {
                // Emitted from the client's own callback, after the head has been read and before
                // a body chunk is handed over. A bridge that joined the stream to the audience
                // after sending the head could lose this event.
                shell_->emit("bv:fully_ready", Json{{"engine", "whisper-cpp"}});
                return true;
            },
            [&](const char* data, size_t length) {
                {
                    std::lock_guard lock(mutex);
                    received.append(data, length);
                }
                changed.notify_all();
                return true;
            });
    });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, kWait, [&] { return received.find("bv:fully_ready") != std::string::npos; }))
            << received;
    }
    bridge_->stop();
    ASSERT_EQ(stream.wait_for(kWait), std::future_status::ready) << "stream still open after stop";
}

TEST_F(BridgeTest, EmitRouteReachesBackEndListeners) {
    start();
    // A promise takes one value only. The second request below has no event name and is refused,
    // so the listener is called a single time.
    std::promise<Json> heard;
    shell_->listen("splash:ready", [&](const Json& payload) { heard.set_value(payload); });

    EXPECT_EQ(post_json("/emit", R"({"event": "splash:ready", "payload": {"from": "page"}})", 200),
              (Json{{"ok", true}, {"value", nullptr}}));
    // Asking for the future after the request is fine, because the promise keeps a value that was
    // set earlier.
    auto payload = heard.get_future();
    ASSERT_EQ(payload.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(payload.get(), (Json{{"from", "page"}}));

    EXPECT_EQ(post_json("/emit", R"({"payload": 1})", 400).value("ok", true), false);
}

TEST_F(BridgeTest, ServesTheEmbeddedInterface) {
    start();
    auto http = client();
    const auto index = http->Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // Only the beginning of the policy is fixed here, so later directives may change without
    // breaking the test.
    EXPECT_TRUE(index->get_header_value("Content-Security-Policy").starts_with("default-src 'self'; script-src 'self'"));
    const auto embedded = find_asset("index.html");
    ASSERT_TRUE(embedded);
    EXPECT_EQ(index->body, embedded->bytes);

    // Every embedded file comes back byte for byte.
    for (const auto& path : embedded_asset_paths()) {
        SCOPED_TRACE(path);
        const auto res = http->Get(("/" + path).c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, find_asset(path)->bytes);
    }

    // A path the interface lacks, refused ones included, gets the index page.
    for (const char* path : {"/no-such-file.js", "/no/such/page", "/../../etc/passwd", "/assets/../../etc/passwd"}) {
        SCOPED_TRACE(path);
        const auto res = http->Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(res->body, embedded->bytes);
    }
}

// The authorised requests get 404 and not 401: the token was accepted, but start() gave the bridge
// no simulation to serve.
TEST_F(BridgeTest, SimulationRoutesAre404WithoutASimulation) {
    start();
    const auto state = client()->Get("/sim/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 404);
    post_json("/sim/key", R"({"key": "F13", "down": true})", 404);
}

TEST_F(BridgeTest, SimulationRoutesCallTheSimulation) {
    std::vector<std::pair<std::string, Json>> actions;
    SimControl sim;
    // Receives the last part of the path as `action`, "key" for /sim/key, with the parsed body. An
    // error returned here becomes a 400 with the code "invalid_argument".
    sim.action = [&](std::string_view action, const Json& body) -> tl::expected<Json, std::string> {
        actions.emplace_back(std::string(action), body);
        if (action == "focus") return tl::unexpected(std::string("no window titled 'x'"));
        return Json{{"done", action}};
    };
    sim.state = [] { return Json{{"clipboard", "hello"}}; };
    start(&sim);

    EXPECT_EQ(post_json("/sim/key", R"({"key": "F13", "down": true})", 200),
              (Json{{"ok", true}, {"value", {{"done", "key"}}}}));
    // An empty body is allowed on this route and reaches the action as an empty object, as
    // actions[1] confirms below.
    EXPECT_EQ(post_json("/sim/mic", "", 200), (Json{{"ok", true}, {"value", {{"done", "mic"}}}}));
    EXPECT_EQ(post_json("/sim/focus", R"({"window": "x"})", 400),
              (Json{{"ok", false}, {"error", "no window titled 'x'"}, {"code", "invalid_argument"}}));
    // Broken JSON is refused before the action is called, so it leaves no entry in `actions`.
    EXPECT_EQ(post_json("/sim/key", "{broken", 400).value("ok", true), false);
    // File dialogs belong to the simulated shell: scripted there, shown in the state.
    EXPECT_EQ(post_json("/sim/dialog", R"({"dismiss": true})", 200),
              (Json{{"ok", true}, {"value", {{"answered", false}}}}));
    EXPECT_EQ(post_json("/sim/dialog", R"({"choose": ["/a.wav", "/b.wav"]})", 200),
              (Json{{"ok", true}, {"value", {{"answered", false}}}}));
    EXPECT_EQ(post_json("/sim/dialog", R"({"press": "close"})", 200),
              (Json{{"ok", true}, {"value", {{"answered", false}}}}));
    // In order: an empty choice, a path that is not a string, an unknown button, and two bodies
    // that give two instructions at once. They must be refused whole, leaving nothing queued.
    for (const char* bad : {R"({"choose": []})", R"({"choose": ["/a.wav", 3]})", R"({"press": "Maybe"})",
                            R"({"press": "Ok", "dismiss": true})", R"({"choose": "/a", "dismiss": true})"}) {
        EXPECT_EQ(post_json("/sim/dialog", bad, 400).value("ok", true), false) << bad;
    }

    const auto state = client()->Get("/sim/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    // No dialog was open, so the accepted scripts above answered false and were queued: "dismiss"
    // and "choose" make "queued" 2, and "press" makes "queued_presses" 1. The simulation's own
    // clipboard entry is merged with what the shell adds.
    EXPECT_EQ(Json::parse(state->body, nullptr, false),
              (Json{{"clipboard", "hello"},
                    {"dialogs",
                     {{"requests", Json::array()},
                      {"open", 0},
                      {"queued", 2},
                      {"messages", Json::array()},
                      {"open_messages", 0},
                      {"queued_presses", 1}}},
                    {"shell_windows", Json::array()}}));

    // "key", "mic" and "focus" count, the last even though it failed. Dialog requests are handled
    // by the shell and do not pass through the action.
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0], (std::pair<std::string, Json>{"key", Json{{"key", "F13"}, {"down", true}}}));
    EXPECT_EQ(actions[1], (std::pair<std::string, Json>{"mic", Json::object()}));
}

TEST_F(BridgeTest, StopAnswersWaitingInvocationsWith503) {
    start();
    auto pending = std::async(std::launch::async, [&] { return client()->Post("/invoke", R"({"cmd": "hang"})", "application/json"); });
    {
        std::unique_lock lock(mutex_);
        // Stopping before the command has arrived would test a different case, so the test first
        // waits until the handler holds the responder.
        ASSERT_TRUE(hung_arrived_.wait_for(lock, kWait, [&] { return !hung_.empty(); }));
    }

    // hung_ still keeps the responder, so the 503 cannot come from the handler or from a dropped
    // responder: stop() itself has to release the waiting request.
    bridge_->stop();

    ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
    const auto res = pending.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(Json::parse(res->body, nullptr, false).value("error", std::string()), "IPC bridge is stopping");
}

TEST_F(BridgeTest, FailsCleanlyWhenTheInfoFileCannotBeWritten) {
    // A regular file stands where the folder should be, so nothing can be created beneath it,
    // whatever rights the test runs with. The error has to name the path.
    const auto blocked = dir_ / "not-a-folder";
    std::ofstream(blocked) << "x";
    const auto bridge = start_ipc_bridge(*shell_, blocked, nullptr);
    ASSERT_FALSE(bridge);
    EXPECT_NE(bridge.error().find("not-a-folder"), std::string::npos) << bridge.error();
}

}  // namespace
}  // namespace brimvale::shell
