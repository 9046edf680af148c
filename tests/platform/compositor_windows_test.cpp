// Windows on a Wayland session: the Xwayland windows from the X11 side, the
// native ones from the compositor's toplevel list (simulated), and what the
// rest of the program makes of them (the terminal kind, the target); sway's
// IPC framing, its refusals and a sway that never answers.

#include "hotkeys/hotkey_state.hpp"
#include "platform/compositor_windows.hpp"
#include "platform/linux/sway_ipc.hpp"
#include "platform/linux/wayland_toplevels.hpp"
#include "platform/sim/sim_toplevels.hpp"
#include "platform/sim/sim_windows.hpp"
#include "text_insertion/window_helpers.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace brimvale::platform {
namespace {

using text_insertion::TerminalPaste;

// The tests drive the two simulated sides directly and read the result through windows. That
// member is built from the other two, so it has to stay declared after them.
struct Desktop {
    std::shared_ptr<sim::SimWindows> x11 = std::make_shared<sim::SimWindows>();
    std::shared_ptr<sim::SimToplevels> compositor = std::make_shared<sim::SimToplevels>();
    CompositorWindowSystem windows{x11, compositor};
};

TEST(CompositorWindows, TheFocusedWindowIsTheXwaylandOneOrElseTheActivatedNativeOne) {
    Desktop d;
    const WindowId xterm = d.x11->add_window("xterm", "XTerm", 40);
    const auto foot = d.compositor->open("foot", "~");
    const auto editor = d.compositor->open("org.gnome.TextEditor", "notes");
    // The compositor lists Xwayland's windows as toplevels too.
    const auto xterm_toplevel = d.compositor->open("XTerm", "xterm");

    struct Case {
        const char* what;
        WindowId x11_focus;
        std::uint32_t activated;
        WindowId expected;
    };
    // Each case sets both sides, so nothing is left over from the one before. In the first case
    // the compositor also reports the xterm as activated, yet the answer is its X11 id and not one
    // made by wayland_window_id.
    const Case cases[] = {
        {"an Xwayland window by its X11 id", xterm, xterm_toplevel, xterm},
        {"a native terminal", 0, foot, wayland_window_id(foot)},
        {"a native editor", 0, editor, wayland_window_id(editor)},
        {"nothing focused", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(d.x11->set_foreground(c.x11_focus));
        d.compositor->set_activated(c.activated);
        // A failed query would show as 99, which keeps it apart from a successful answer of 0,
        // meaning that nothing has the focus.
        EXPECT_EQ(d.windows.foreground().value_or(99), c.expected);
    }

    // Where the compositor does not tell, a native window's focus is unknown.
    d.compositor->set_activated(foot);
    // foot is still activated in the simulated compositor here, so an answer of 0 shows that its
    // state is not used once it stops telling. The combined system then denies knowing the focus
    // although the X11 side alone still claims to.
    d.compositor->set_tells(false);
    EXPECT_EQ(d.windows.foreground().value_or(99), 0u);
    EXPECT_FALSE(d.windows.tells_focused_window());
    EXPECT_TRUE(d.x11->tells_focused_window());
}

TEST(CompositorWindows, ANativeWindowIsKnownByItsApplicationIdAsTerminalOrNot) {
    Desktop d;
    struct Case {
        const char* app_id;
        TerminalPaste kind;
    };
    // The kind comes from the application id alone, as the title is the same in each case. Both
    // short names and reverse-domain ids have to be recognised, and an empty id counts as no
    // terminal.
    const Case cases[] = {
        {"foot", TerminalPaste::CtrlShiftV},
        {"footclient", TerminalPaste::CtrlShiftV},
        {"kitty", TerminalPaste::CtrlShiftV},
        {"Alacritty", TerminalPaste::CtrlShiftV},
        {"org.wezfurlong.wezterm", TerminalPaste::CtrlShiftV},
        {"org.gnome.Console", TerminalPaste::CtrlShiftV},
        {"org.gnome.Terminal", TerminalPaste::CtrlShiftV},
        {"org.kde.konsole", TerminalPaste::CtrlShiftV},
        {"org.gnome.TextEditor", TerminalPaste::None},
        {"firefox", TerminalPaste::None},
        {"", TerminalPaste::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app_id);
        // The windows of earlier cases stay open, so each lookup has to go by the id and not by
        // the shared title.
        const WindowId window = wayland_window_id(d.compositor->open(c.app_id, "a title"));
        EXPECT_EQ(text_insertion::terminal_paste_of_window(d.windows, window), c.kind);
        EXPECT_EQ(text_insertion::get_window_class(d.windows, window), std::string(c.app_id));
        EXPECT_EQ(text_insertion::read_window_title(d.windows, window), "a title");
    }
}

TEST(CompositorWindows, TheListHasEachWindowOnceWithTheProcessAskedOnce) {
    Desktop d;
    d.x11->add_window("xterm", "XTerm", 40);
    d.compositor->open("xterm", "xterm");  // the xterm again, as the compositor names it
    const auto foot = d.compositor->open("foot", "~", 77);
    // The second round has to reuse the process found in the first: one lookup is allowed for both
    // rounds together. It belongs to foot, so the repeated xterm entry must not cause one either.
    for (int round = 0; round < 2; ++round) {
        const auto listed = d.windows.list_windows();
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), 2u);
        EXPECT_EQ((*listed)[0].class_name, "XTerm");
        EXPECT_EQ((*listed)[1].id, wayland_window_id(foot));
        EXPECT_EQ((*listed)[1].pid, 77u);
    }
    EXPECT_EQ(d.compositor->pid_lookups(), 1u);

    // Without the compositor's list the call still succeeds and returns the X11 window alone; foot
    // is dropped, not reported from memory.
    d.compositor->set_tells(false);
    const auto listed = d.windows.list_windows();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
}

TEST(CompositorWindows, FocusActivatesANativeWindowAndAClosedOneFails) {
    Desktop d;
    const auto foot = d.compositor->open("foot", "~");
    ASSERT_TRUE(d.windows.focus(wayland_window_id(foot)));
    EXPECT_EQ(d.windows.foreground().value_or(0), wayland_window_id(foot));
    // The id outlives its window. Focusing it or asking about it must then fail, while the
    // foreground query still succeeds and says 0.
    d.compositor->close(foot);
    EXPECT_FALSE(d.windows.focus(wayland_window_id(foot)));
    EXPECT_FALSE(d.windows.window_info(wayland_window_id(foot)));
    EXPECT_EQ(d.windows.foreground().value_or(99), 0u);
}

TEST(CompositorWindows, OnlyAFullScreenNativeWindowHasAPlaceItCoversItsOutput) {
    Desktop d;
    const auto video = d.compositor->open("mpv", "film");
    EXPECT_FALSE(d.windows.window_placement(wayland_window_id(video)));
    // A window that is not full screen has no placement at all. Once it is, it takes the rectangle
    // of its output: an output that starts at x 1280 and is 1920 wide gives the window the same x
    // and width.
    const WindowPlacement output{1280, 0, 1920, 1080, true, false, false};
    d.compositor->set_fullscreen(video, true, output);
    const auto placed = d.windows.window_placement(wayland_window_id(video));
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->x, 1280);
    EXPECT_EQ(placed->width, 1920);
    EXPECT_TRUE(placed->fullscreen);
    EXPECT_FALSE(placed->framed);
}

TEST(CompositorWindows, AWaitEndsWhenTheCompositorsListChanges) {
    Desktop d;
    const auto foot = d.compositor->open("foot", "~");
    (void)d.windows.wait_for_change({}, std::chrono::milliseconds(0));  // takes in the opening
    // Nothing makes the activation wait for this thread, so a change that lands before the wait
    // begins has to count too. The opening was taken in beforehand, which leaves the activation as
    // the one change that can end the wait.
    auto waited = std::async(std::launch::async, [&] {
        return d.windows.wait_for_change({}, std::chrono::seconds(30));
    });
    d.compositor->set_activated(foot);
    EXPECT_EQ(waited.get(), WindowSystem::ChangeWait::Changed);
}

TEST(CompositorWindows, TheTargetFollowsTheFocusFromAnXwaylandWindowToANativeOne) {
    Desktop d;
    hotkeys::HotkeyState hotkeys;
    const WindowId xterm = d.x11->add_window("xterm", "XTerm", 40);
    const auto foot = d.compositor->open("foot", "~");
    ASSERT_TRUE(d.x11->set_foreground(xterm));
    EXPECT_EQ(hotkeys.follow_foreground(d.windows, 0), static_cast<std::int64_t>(xterm));
    // The X11 focus goes to 0 as foot is activated, and the target becomes the native id. Both
    // kinds of id are compared as signed 64-bit numbers.
    ASSERT_TRUE(d.x11->set_foreground(0));
    d.compositor->set_activated(foot);
    EXPECT_EQ(hotkeys.follow_foreground(d.windows, 0), static_cast<std::int64_t>(wayland_window_id(foot)));
}

TEST(SwayTree, TheProcessIsTheNativeWindowsWithItsApplicationIdAndTitle) {
    // The two foot nodes differ in shell and process only, so 300 is found by leaving out the
    // xwayland one. The kitty pair sits under floating_nodes and has processes 10 and 11, which
    // makes the match ambiguous.
    const std::string tree = R"({"type":"root","nodes":[{"type":"output","nodes":[{"type":"workspace",
        "nodes":[{"type":"con","name":"~","app_id":"foot","pid":300,"shell":"xdg_shell"},
                 {"type":"con","name":"~","app_id":"foot","pid":301,"shell":"xwayland"}],
        "floating_nodes":[{"type":"floating_con","name":"two","app_id":"kitty","pid":10,"shell":"xdg_shell"},
                          {"type":"floating_con","name":"two","app_id":"kitty","pid":11,"shell":"xdg_shell"}]}]}]})";
    Toplevel foot;
    foot.app_id = "foot";
    foot.title = "~";
    EXPECT_EQ(linux::sway_tree_pid(tree, foot), 300u);
    Toplevel twin;  // two processes with the same window: none is named
    twin.app_id = "kitty";
    twin.title = "two";
    EXPECT_EQ(linux::sway_tree_pid(tree, twin), std::nullopt);
    Toplevel gone;
    gone.app_id = "foot";
    gone.title = "closed";
    EXPECT_EQ(linux::sway_tree_pid(tree, gone), std::nullopt);
    // A reply that cannot be parsed gives no process, the same result as a window that is not in
    // the tree.
    EXPECT_EQ(linux::sway_tree_pid("not json", foot), std::nullopt);
}

// A stand-in for sway's socket: reads one framed message and answers with
// `reply` (nothing: it keeps the connection open and never answers).
class FakeSway {
public:
    // The socket is bound and listening before the thread starts, so a caller can connect as soon
    // as the constructor returns. The thread serves one connection and then ends.
    explicit FakeSway(std::optional<std::string> reply) {
        path_ = (std::filesystem::temp_directory_path() / ("brimvale-sway-" + std::to_string(::getpid()) + "-" +
                                                           std::to_string(counter_++)))
                    .string();
        ::unlink(path_.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts out zeroed and the copy stops one byte short, so the path stays
        // null-terminated.
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        // The reply is captured by value because the constructor's parameter is gone while the
        // thread still runs.
        server_ = std::thread([this, reply] {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            char header[14];
            std::size_t got = 0;
            // A stream socket may hand over the 14 bytes in pieces, so reading goes on until the
            // header is full or the connection ends. The payload below is read the same way.
            while (got < sizeof(header)) {
                const ssize_t n = ::recv(client, header + got, sizeof(header) - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            // The header is 6 bytes of magic, then length and type with 4 bytes each in the
            // machine's byte order. They are copied out with memcpy because offset 6 is not
            // aligned for a 32-bit read.
            std::uint32_t length = 0;
            std::memcpy(&length, header + 6, 4);
            std::memcpy(&type_, header + 10, 4);
            std::string payload(length, '\0');
            got = 0;
            while (got < length) {
                const ssize_t n = ::recv(client, payload.data() + got, length - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            // The received fields are stored before the reply is sent, so they are in place when
            // the caller's request returns.
            magic_ = std::string(header, 6);
            payload_ = payload;
            if (reply) {
                std::string frame = "i3-ipc";
                // The reply has the same framing and repeats the request's type: "not json"
                // becomes a length of 8 and a frame of 22 bytes.
                const auto size = static_cast<std::uint32_t>(reply->size());
                frame.append(reinterpret_cast<const char*>(&size), 4);
                frame.append(reinterpret_cast<const char*>(&type_), 4);
                frame += *reply;
                (void)!::send(client, frame.data(), frame.size(), MSG_NOSIGNAL);
            } else {
                char rest;
                (void)::recv(client, &rest, 1, 0);  // until the caller gives up
            }
            ::close(client);
        });
    }
    ~FakeSway() {
        server_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }
    // What the caller sent; read after the request returned.
    std::string magic_, payload_;
    // The start value differs from the 0 that the command test expects, so that check passes only
    // on a type that was really received.
    std::uint32_t type_ = 99;

private:
    static inline int counter_ = 0;
    std::string path_;
    int listener_ = -1;
    std::thread server_;
};

TEST(SwayIpc, ACommandIsFramedAndItsRefusalIsSwaysOwnText) {
    {
        FakeSway sway(std::string(R"([{"success":true}])"));
        // The window id is written in decimal: 0x400007 is 4194304 + 7, or 4194311. A negative
        // coordinate keeps its sign, and the last argument adds the sticky command.
        const std::string commands = linux::sway_place_commands(0x400007, 210, -5, true);
        EXPECT_EQ(commands, "[id=4194311] floating enable, move absolute position 210 px -5 px, sticky enable");
        EXPECT_TRUE(linux::sway_run(sway.path(), commands));
        EXPECT_EQ(sway.magic_, "i3-ipc");
        // Type 0 is the i3 protocol's message for running commands.
        EXPECT_EQ(sway.type_, 0u);
        EXPECT_EQ(sway.payload_, commands);
    }
    {
        // The reply has one result per command. The first success must not hide the refusal after
        // it, whose text is passed on behind "sway: ".
        FakeSway sway(std::string(R"([{"success":true},{"success":false,"error":"No matching node."}])"));
        const auto r = linux::sway_run(sway.path(), "[id=1] focus");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "sway: No matching node.");
    }
    {
        FakeSway sway(std::string("not json"));
        const auto r = linux::sway_run(sway.path(), "nop");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "sway answered the command with something else");
    }
}

TEST(SwayIpc, ASwayThatNeverAnswersOrIsNotThereFailsWithTheReason) {
    {
        // With no reply the connection stays open and silent, so the request can end only by its
        // own limit. The message repeats that limit, here 200 ms.
        FakeSway sway(std::nullopt);
        const auto r = linux::sway_request(sway.path(), linux::SwayMessage::GetTree, "", std::chrono::milliseconds(200));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "sway did not answer within 200 ms");
    }
    const auto missing = linux::sway_request("/nonexistent/sway.sock", linux::SwayMessage::GetTree, "");
    ASSERT_FALSE(missing);
    // The path is part of the reason. Only this piece is compared, so the message may carry more
    // around it.
    EXPECT_NE(missing.error().find("cannot reach sway at /nonexistent/sway.sock"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::platform
