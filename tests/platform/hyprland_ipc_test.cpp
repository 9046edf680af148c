// Hyprland's IPC: its replies as they come (and malformed ones), the
// windows they describe, the dispatchers that place our windows, and a
// stand-in Hyprland on two Unix sockets that the window list follows through
// its events, a restart and a socket that never answers.

#include "platform/linux/hyprland_ipc.hpp"
#include "platform/linux/hyprland_toplevels.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::platform::linux {
namespace {

using namespace std::chrono_literals;

TEST(HyprlandReplies, TheWindowListIsReadAsEachVersionWritesItAndMalformedOnesFail) {
    // Seven entries go in and four come out. An entry without an address, one that is no object
    // and one with a number as its address are skipped without failing the rest of the list.
    const auto clients = parse_hyprland_clients(R"([
        {"address": "0x5a1", "mapped": true, "hidden": false, "at": [10, 20], "size": [800, 600],
         "workspace": {"id": 1, "name": "1"}, "floating": false, "monitor": 0, "class": "foot",
         "title": "~", "pid": 4242, "xwayland": false, "pinned": false, "fullscreen": false},
        {"address": "0x5a2", "class": "mpv", "title": "film", "pid": 77, "xwayland": false,
         "fullscreen": 2, "fullscreenClient": 2, "monitor": 1, "floating": true, "pinned": true},
        {"address": "0x5a3", "class": "XTerm", "title": "xterm", "pid": -1, "xwayland": true,
         "mapped": false, "fullscreen": 0, "monitor": -1},
        {"address": "0x5a4", "class": "tabbed", "title": "behind", "hidden": true},
        {"class": "no address", "title": "skipped"},
        "not a window",
        {"address": 12, "class": "a number for an address"}
    ])");
    ASSERT_TRUE(clients) << clients.error();
    ASSERT_EQ(clients->size(), 4u);
    const auto& foot = (*clients)[0];
    EXPECT_EQ(foot.address, "0x5a1");
    EXPECT_EQ(foot.class_name, "foot");
    EXPECT_EQ(foot.title, "~");
    EXPECT_EQ(foot.pid, 4242u);
    EXPECT_FALSE(foot.fullscreen);
    EXPECT_TRUE(foot.shown);
    EXPECT_EQ(foot.monitor, 0);
    // "at" holds x and y, "size" holds width and height, so [10, 20] and [800, 600] give x 10 and
    // height 600.
    EXPECT_EQ(foot.x, 10);
    EXPECT_EQ(foot.height, 600);
    // Newer versions give the full-screen mode as a number.
    EXPECT_TRUE((*clients)[1].fullscreen);
    EXPECT_TRUE((*clients)[1].floating);
    EXPECT_TRUE((*clients)[1].pinned);
    // A process or monitor of -1 is read as not known, not as a number.
    EXPECT_EQ((*clients)[2].pid, std::nullopt);
    EXPECT_TRUE((*clients)[2].xwayland);
    // Either sign hides a window: this one is not mapped, and the next one is marked hidden.
    EXPECT_FALSE((*clients)[2].shown);
    EXPECT_EQ((*clients)[2].monitor, std::nullopt);
    EXPECT_FALSE((*clients)[3].shown);

    // Valid JSON of the wrong shape fails like plain text does: a single object is no list, and
    // neither is an array that breaks off.
    for (const char* malformed : {"", "ok", "{\"address\": \"0x1\"}", "[{\"address\": \"0x1\"", "unknown request"}) {
        SCOPED_TRACE(malformed);
        const auto r = parse_hyprland_clients(malformed);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Hyprland answered the window list with something else");
    }
    // An empty array is a good answer that there are no windows, and must stay apart from a
    // failure.
    EXPECT_TRUE(parse_hyprland_clients("[]").value().empty());
}

TEST(HyprlandReplies, TheActiveWindowMonitorsAndEventLines) {
    struct Active {
        const char* reply;
        std::optional<std::string> address;  // nothing: fails
    };
    // There are three outcomes: an address, an empty string for {} when nothing has the focus, and
    // a failure for anything that is not an object.
    const Active actives[] = {
        {R"({"address": "0x5a1", "class": "foot", "title": "~"})", "0x5a1"},
        {"{}", ""},  // nothing has the focus
        {"[]", std::nullopt},
        {"Invalid", std::nullopt},
    };
    for (const auto& a : actives) {
        SCOPED_TRACE(a.reply);
        const auto r = parse_hyprland_active_address(a.reply);
        ASSERT_EQ(r.has_value(), a.address.has_value());
        if (a.address) {
            EXPECT_EQ(*r, *a.address);
        }
    }

    // The area is the size divided by the scale: 2560 x 1440 at 2.0 becomes 1280 x 720, which is
    // why the second monitor starts at x 1280. The entry with no size and the one with no id are
    // left out.
    const auto monitors = parse_hyprland_monitors(R"([
        {"id": 0, "name": "DP-1", "x": 0, "y": 0, "width": 2560, "height": 1440, "scale": 2.0},
        {"id": 1, "name": "HDMI-A-1", "x": 1280, "y": 0, "width": 1920, "height": 1080, "scale": 1},
        {"id": 2, "name": "disabled", "width": 0, "height": 0},
        {"name": "no id"}
    ])");
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 2u);
    EXPECT_EQ((*monitors)[0].area, (WindowPlacement{0, 0, 1280, 720, true, false, false}));
    EXPECT_EQ((*monitors)[1].area, (WindowPlacement{1280, 0, 1920, 1080, true, false, false}));
    EXPECT_FALSE(parse_hyprland_monitors("{}"));

    struct Line {
        const char* line;
        const char* name;  // nullptr: no event
        const char* data;
    };
    // A trailing carriage return is cut off. Empty data still makes an event, but an empty name or
    // a missing separator does not.
    const Line lines[] = {
        {"activewindowv2>>5a1", "activewindowv2", "5a1"},
        {"closewindow>>5a1\r", "closewindow", "5a1"},
        {"fullscreen>>1", "fullscreen", "1"},
        // A title may hold the separator: only the first one splits.
        {"openwindow>>5a9,1,foot,a>>b", "openwindow", "5a9,1,foot,a>>b"},
        {"activewindowv2>>", "activewindowv2", ""},
        {"no separator", nullptr, nullptr},
        {">>no name", nullptr, nullptr},
    };
    for (const auto& l : lines) {
        SCOPED_TRACE(l.line);
        const auto event = parse_hyprland_event(l.line);
        ASSERT_EQ(event.has_value(), l.name != nullptr);
        if (!event) continue;
        EXPECT_EQ(event->name, l.name);
        EXPECT_EQ(event->data, l.data);
    }
    EXPECT_TRUE(hyprland_event_changes_windows("closewindow"));
    EXPECT_FALSE(hyprland_event_changes_windows("workspace"));
    // Events write addresses without the 0x that the replies have. The prefix is added once at
    // most, so both forms compare equal.
    EXPECT_EQ(hyprland_address("5a1"), "0x5a1");
    EXPECT_EQ(hyprland_address("0x5a1"), "0x5a1");
}

// Builds a window with the three text fields set and the rest at their defaults; each test then
// changes the fields it is about.
HyprlandClient client(std::string address, std::string class_name, std::string title) {
    HyprlandClient c;
    c.address = std::move(address);
    c.class_name = std::move(class_name);
    c.title = std::move(title);
    return c;
}

TEST(HyprlandWindows, EachAddressKeepsItsSerialAndAClosedOnesIsNeverGivenAgain) {
    // The serials live outside the call and are passed to each conversion, which is how an address
    // keeps its number from one list to the next.
    HyprlandSerials serials;
    auto foot = client("0x1", "foot", "~");
    auto video = client("0x2", "mpv", "film");
    video.fullscreen = true;
    video.monitor = 1;
    const std::vector<HyprlandMonitor> monitors = {{0, {0, 0, 1280, 720, true, false, false}},
                                                   {1, {1280, 0, 1920, 1080, true, false, false}}};

    auto first = hyprland_toplevels({foot, video}, "0x1", monitors, serials);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].app_id, "foot");
    EXPECT_TRUE(first[0].activated);
    EXPECT_FALSE(first[1].activated);
    EXPECT_TRUE(first[1].fullscreen);
    // The output is looked up by the monitor's id: the video names monitor 1 and gets the area
    // that starts at x 1280.
    EXPECT_EQ(first[1].output, monitors[1].area);
    EXPECT_EQ(first[0].output, std::nullopt);  // no monitor told

    // The video closes, a new window opens, the focus moves: foot keeps its
    // serial and the new one gets a fresh one.
    auto editor = client("0x3", "org.gnome.TextEditor", "notes");
    // The reply names the editor first, yet foot comes first in the result: the window already
    // known stays ahead of the new one.
    auto second = hyprland_toplevels({editor, foot}, "0x3", monitors, serials);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].serial, first[0].serial);
    EXPECT_FALSE(second[0].activated);
    EXPECT_NE(second[1].serial, first[1].serial);
    EXPECT_TRUE(second[1].activated);
    // The video's address is dropped when it closes, leaving 2 entries after three windows. A
    // fresh serial therefore cannot be taken from the size of this table, or it would repeat an
    // old one.
    EXPECT_EQ(serials.by_address.size(), 2u);
    // The same address listed twice is one window.
    EXPECT_EQ(hyprland_toplevels({foot, foot}, "", monitors, serials).size(), 1u);
}

TEST(HyprlandWindows, OurWindowIsFoundByProcessTitleAndSizeAndPlacedFloatingAndPinned) {
    // The copies of this window each differ from it in one respect: the tooltip in size, another
    // in process, the last in not being on Xwayland.
    auto bar = client("0xa", "Brimvale", "Brimvale");
    bar.xwayland = true;
    bar.pid = 500;
    bar.width = 240;
    bar.height = 48;
    auto tooltip = bar;
    tooltip.address = "0xb";
    tooltip.width = 300;
    tooltip.height = 80;
    auto other = bar;  // another program's window of the same title
    other.address = "0xc";
    other.pid = 501;
    auto native = bar;  // not on Xwayland
    native.address = "0xd";
    native.xwayland = false;
    // The two wrong candidates come before the right one, so a search by title and size alone
    // would return the wrong address.
    const std::vector<HyprlandClient> clients = {other, native, bar, tooltip};

    struct Find {
        const char* what;
        std::string title;
        std::int32_t width, height;
        std::optional<std::string> address;
    };
    // The title and process fit two windows, and the size decides between them. When it fits
    // neither, as with 10 x 10, nothing is returned instead of a guess.
    const Find finds[] = {
        {"the twin of its size", "Brimvale", 240, 48, "0xa"},
        {"the other twin", "Brimvale", 300, 80, "0xb"},
        {"twins of another size", "Brimvale", 10, 10, std::nullopt},
        {"a title nobody shows", "Settings", 240, 48, std::nullopt},
    };
    for (const auto& f : finds) {
        SCOPED_TRACE(f.what);
        const auto found = find_own_hyprland_window(clients, 500, f.title, f.width, f.height);
        ASSERT_EQ(found.has_value(), f.address.has_value());
        if (found) {
            EXPECT_EQ(found->address, *f.address);
        }
    }

    struct Place {
        bool floating, pinned, keep_above;
        std::vector<std::string> dispatchers;
    };
    // togglefloating flips the state, so it is sent only for a window that is not floating yet,
    // and ahead of the move. Comparing whole lists checks the order as well as the commands.
    const Place places[] = {
        {false, false, false, {"togglefloating address:0xa", "movewindowpixel exact 210 -5,address:0xa"}},
        {true, false, true, {"movewindowpixel exact 210 -5,address:0xa", "pin address:0xa"}},
        // pin toggles: a pinned window is left pinned.
        {true, true, true, {"movewindowpixel exact 210 -5,address:0xa"}},
    };
    for (const auto& p : places) {
        auto window = bar;
        window.floating = p.floating;
        window.pinned = p.pinned;
        EXPECT_EQ(hyprland_place_dispatchers(window, 210, -5, p.keep_above), p.dispatchers);
    }
}

// A stand-in Hyprland: the request socket answers each request from a table
// (an unknown one with "unknown request") and notes it; the event socket
// takes any number of listeners, to which emit() writes a line.
class FakeHyprland {
public:
    // In `dir` (made new when not given).
    explicit FakeHyprland(std::string dir = {}) {
        dir_ = !dir.empty() ? dir
                            : (std::filesystem::temp_directory_path() /
                               ("brimvale-hypr-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)))
                                  .string();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        requests_fd_ = listen_at(dir_ + "/.socket.sock");
        events_fd_ = listen_at(dir_ + "/.socket2.sock");
        requests_thread_ = std::thread([this] { serve_requests(); });
        events_thread_ = std::thread([this] { serve_events(); });
    }
    // Shutting the listening sockets down wakes the threads out of accept, without which the joins
    // would wait forever. The descriptors are closed after the joins, so no thread still uses a
    // number that could be given out again.
    ~FakeHyprland() {
        ::shutdown(requests_fd_, SHUT_RDWR);
        ::shutdown(events_fd_, SHUT_RDWR);
        requests_thread_.join();
        events_thread_.join();
        ::close(requests_fd_);
        ::close(events_fd_);
        // With the event thread gone no listener can be added any more, so this closes the last of
        // them.
        drop_listeners();
        std::filesystem::remove_all(dir_);
    }
    const std::string& dir() const { return dir_; }

    // A later answer to the same request replaces the earlier one, which is how a test changes
    // what Hyprland reports. The request has to match to the byte. The lock is needed because the
    // request thread reads the same table.
    void answer(const std::string& request, std::string reply) {
        std::lock_guard guard(lock_);
        replies_[request] = std::move(reply);
    }
    // Returns a copy, so the caller can look at it while the request thread goes on adding.
    std::vector<std::string> requests() {
        std::lock_guard guard(lock_);
        return requests_;
    }
    std::size_t listeners() {
        std::lock_guard guard(lock_);
        return listeners_.size();
    }
    // The newline ends the event for the reader. A listener that has already hung up must not stop
    // the test, so MSG_NOSIGNAL prevents a SIGPIPE and the result of send is ignored.
    void emit(const std::string& line) {
        std::lock_guard guard(lock_);
        const std::string text = line + "\n";
        for (const int fd : listeners_) (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
    // As Hyprland's restart does: every listener's connection ends.
    void drop_listeners() {
        std::lock_guard guard(lock_);
        for (const int fd : listeners_) ::close(fd);
        listeners_.clear();
    }

private:
    static int listen_at(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
        return fd;
    }
    // Each connection carries one request, taken from a single read of up to 4096 bytes with no
    // length in front. Closing the connection marks the end of the reply.
    void serve_requests() {
        for (;;) {
            const int client = ::accept(requests_fd_, nullptr, nullptr);
            if (client < 0) return;
            char buffer[4096];
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n > 0) {
                const std::string request(buffer, static_cast<std::size_t>(n));
                std::string reply = "unknown request";
                {
                    // The lock covers the tables but not the send, so a slow client does not hold
                    // up a test that calls answer() or requests().
                    std::lock_guard guard(lock_);
                    // The request is noted before the reply goes out, so it is in the list by the
                    // time the caller has its answer.
                    requests_.push_back(request);
                    if (auto it = replies_.find(request); it != replies_.end()) reply = it->second;
                }
                (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }
    // Listeners are kept open and not read from; they are closed in drop_listeners(). Failure of
    // accept after the shutdown is what ends this loop.
    void serve_events() {
        for (;;) {
            const int client = ::accept(events_fd_, nullptr, nullptr);
            if (client < 0) return;
            std::lock_guard guard(lock_);
            listeners_.push_back(client);
        }
    }

    static inline std::atomic<int> counter_{0};
    std::string dir_;
    int requests_fd_ = -1, events_fd_ = -1;
    // The threads are declared before the lock and the tables they use. They are therefore started
    // in the constructor's body, where all members exist, and not in an initialiser.
    std::thread requests_thread_, events_thread_;
    std::mutex lock_;
    std::map<std::string, std::string> replies_;
    std::vector<std::string> requests_;
    std::vector<int> listeners_;
};

// Polls `ready` until it holds or a generous bound passes (a loaded machine
// included); the bound is no timing claim.
template <typename F>
bool eventually(F ready) {
    // A steady clock keeps the bound right if the system time is changed. The condition is tried
    // before the deadline is looked at, so it gets at least one chance.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

constexpr const char* kTwoWindows =
    R"([{"address": "0x1", "class": "foot", "title": "~", "pid": 41, "xwayland": false},
        {"address": "0x2", "class": "XTerm", "title": "xterm", "pid": 42, "xwayland": true}])";

TEST(HyprlandToplevelList, FollowsTheEventsFocusesThroughTheSocketAndComesBackAfterARestart) {
    testing::LogCapture logs;
    FakeHyprland hypr;
    // The answers are in place before the list is created, because tells() has to hold right after
    // its construction.
    hypr.answer("j/clients", kTwoWindows);
    hypr.answer("j/activewindow", R"({"address": "0x1"})");
    hypr.answer("dispatch focuswindow address:0x2", "ok");

    HyprlandToplevels windows(hypr.dir(), 30s, 50ms);
    ASSERT_TRUE(windows.tells());
    // The Xwayland window is part of this list too.
    auto listed = windows.toplevels();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].app_id, "foot");
    EXPECT_TRUE(listed[0].activated);
    EXPECT_EQ(windows.pid_of(listed[0]), 41u);
    const auto xterm = listed[1].serial;

    // The focus moves: the event brings the list again.
    ASSERT_TRUE(windows.activate(xterm));
    EXPECT_EQ(hypr.requests().back(), "dispatch focuswindow address:0x2");
    // The generation is noted before the event goes out, so a change that arrives before the wait
    // begins is still past it.
    const auto seen = windows.generation();
    // emit() reaches the connections accepted so far; an event sent before the listener is there
    // would be lost.
    ASSERT_TRUE(eventually([&] { return hypr.listeners() == 1; }));
    // The new answer is set before the event that makes the list be read again; the other way
    // round the old focus could be read.
    hypr.answer("j/activewindow", R"({"address": "0x2"})");
    hypr.emit("workspace>>2");  // no window changes with it
    hypr.emit("activewindowv2>>2");
    ASSERT_TRUE(windows.wait_past(seen, 30s));
    listed = windows.toplevels();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_FALSE(listed[0].activated);
    EXPECT_TRUE(listed[1].activated);

    // A refused focus is Hyprland's own answer.
    hypr.answer("dispatch focuswindow address:0x1", "No such window found");
    // Any reply other than "ok" to this command is passed on behind "Hyprland: ".
    const auto refused = windows.activate(listed[0].serial);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Hyprland: No such window found");

    // Hyprland restarts: nothing is known until its events come back, and
    // the list is read again then. The loss is said once.
    hypr.answer("j/clients", R"([{"address": "0x9", "class": "kitty", "title": "new", "pid": 9}])");
    hypr.answer("j/activewindow", "{}");
    hypr.drop_listeners();
    // Both conditions are needed: right after the drop the old list of two may still be told for a
    // moment.
    ASSERT_TRUE(eventually([&] { return windows.tells() && windows.toplevels().size() == 1; }));
    listed = windows.toplevels();
    EXPECT_EQ(listed[0].app_id, "kitty");
    EXPECT_FALSE(listed[0].activated);
    // Numbering goes on across the restart. The new window's serial is above the old xterm's, so a
    // serial kept from before cannot reach the wrong window.
    EXPECT_GT(listed[0].serial, xterm);
    EXPECT_EQ(logs.containing("Hyprland's window list is lost").size(), 1u);
    EXPECT_FALSE(windows.activate(xterm));  // a window of before
}

TEST(HyprlandToplevelList, AHyprlandThatIsGoneOrNeverAnswersEndsInTimeWithTheReason) {
    testing::LogCapture logs;
    {
        // No sockets at all: the list is not told, and that is said once
        // however often it is tried again until Hyprland is there.
        const auto empty = std::filesystem::temp_directory_path() / ("brimvale-hypr-late-" + std::to_string(::getpid()));
        std::filesystem::remove_all(empty);
        std::filesystem::create_directories(empty);
        // Creating the list succeeds without any socket. It then reports that it cannot tell, has
        // no windows and refuses to activate one.
        HyprlandToplevels windows(empty.string(), 30s, 20ms);
        EXPECT_FALSE(windows.tells());
        EXPECT_TRUE(windows.toplevels().empty());
        EXPECT_FALSE(windows.activate(1));
        EXPECT_TRUE(eventually([&] { return logs.containing("Hyprland's window list is lost").size() == 1; }));
        // The sockets open before the two answers are set, so an early attempt may meet "unknown
        // request". That has to count as one more failed try, not as an empty list.
        FakeHyprland hypr(empty.string());
        hypr.answer("j/clients", kTwoWindows);
        hypr.answer("j/activewindow", "{}");
        ASSERT_TRUE(eventually([&] { return windows.tells(); }));
        EXPECT_EQ(windows.toplevels().size(), 2u);
        // The failed tries in between must not have repeated the message; the return is logged
        // once as well.
        EXPECT_EQ(logs.containing("Hyprland's window list is lost").size(), 1u);
        EXPECT_EQ(logs.containing("Hyprland's window list is back").size(), 1u);
    }
    {
        // A request socket that takes the connection and never answers.
        const auto dir = std::filesystem::temp_directory_path() / ("brimvale-hypr-mute-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::string path = (dir / ".socket.sock").string();
        // The socket listens but nobody accepts. The kernel still completes the connection through
        // the backlog, so the caller gets as far as waiting for a reply and has to end by its own
        // limit.
        const int mute = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::listen(mute, 4), 0);
        const auto r = hyprland_request(dir.string(), "j/clients", 200ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Hyprland did not answer within 200 ms");
        // A dispatch keeps to the same limit and gives the same reason as a plain request.
        const auto d = hyprland_dispatch(dir.string(), "pin address:0x1", 200ms);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), "Hyprland did not answer within 200 ms");
        ::close(mute);
        std::filesystem::remove_all(dir);
    }
    const auto missing = hyprland_request("/nonexistent/hypr/sig", "j/clients");
    ASSERT_FALSE(missing);
    // The message names the socket file itself, not just the folder that was passed in.
    EXPECT_NE(missing.error().find("cannot reach Hyprland at /nonexistent/hypr/sig/.socket.sock"), std::string::npos);
}

TEST(HyprlandToplevelList, TheSocketsAreFoundFromTheSignatureInEitherPlace) {
    FakeHyprland hypr;
    const std::filesystem::path dir = hypr.dir();
    const std::string signature = dir.filename().string();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The value is copied because the pointer from getenv may no longer be good after setenv. An
    // unset variable is kept apart from an empty one, so the end of the test can restore either.
    const std::optional<std::string> saved_runtime = runtime ? std::optional<std::string>(runtime) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
    ::unsetenv("HYPRLAND_INSTANCE_SIGNATURE");
    EXPECT_EQ(hyprland_socket_dir_from_environment(), std::nullopt);
    ::setenv("HYPRLAND_INSTANCE_SIGNATURE", "../escape", 1);
    // A signature that would lead out of the hypr folder is refused and gives no folder.
    EXPECT_EQ(hyprland_socket_dir_from_environment(), std::nullopt);
    // The runtime folder holds it under hypr/<signature>: a link there to
    // the stand-in's folder.
    const auto root = std::filesystem::temp_directory_path() / ("brimvale-runtime-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "hypr");
    std::filesystem::create_directory_symlink(dir, root / "hypr" / signature);
    ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    ::setenv("HYPRLAND_INSTANCE_SIGNATURE", signature.c_str(), 1);
    // The path comes back as it was put together from the variables, with the link not resolved to
    // the folder behind it.
    EXPECT_EQ(hyprland_socket_dir_from_environment(), (root / "hypr" / signature).string());
    // It answers, or it is not taken.
    EXPECT_EQ(answering_hyprland_socket_dir(2s), std::nullopt);  // "unknown request" is no JSON
    // With a JSON reply to j/version the same folder is now accepted; its sockets were there
    // before, so the answer makes the difference.
    hypr.answer("j/version", R"({"tag": "v0.41.2"})");
    EXPECT_EQ(answering_hyprland_socket_dir(2s), (root / "hypr" / signature).string());
    std::filesystem::remove_all(root);
    ::unsetenv("HYPRLAND_INSTANCE_SIGNATURE");
    // Later tests in this process share the environment, so the variable is put back or removed,
    // whichever it was before.
    if (saved_runtime) {
        ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

}  // namespace
}  // namespace brimvale::platform::linux
