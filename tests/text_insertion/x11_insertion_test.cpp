// Under a real X display with a window manager (scripts/with-desktop): text
// inserted with XTest arrives in a real X11 text window, the clipboard
// strategy pastes and puts back the user's non-text content, and global
// shortcuts arrive through key grabs. Skips without DISPLAY.

#include "app/app_handle.hpp"
#include "log/log_backend.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"
#include "shell/global_shortcuts.hpp"
#include "text_insertion/clipboard_strategy.hpp"
#include "text_insertion/insertion_core.hpp"
#include "text_insertion/key_strategies.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

// Last: Xlib's macros (None, Bool) would clash with the names above.
#include <X11/Xlib.h>

#ifndef BRIMVALE_X11_SINK
#error "BRIMVALE_X11_SINK must name the sink program"
#endif

namespace brimvale::text_insertion::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls `probe` until it answers true or a minute passes: on a loaded
// machine the sink window can take seconds to get and draw typed keys.
template <typename F>
bool eventually(F&& probe, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (probe()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return probe();
}

class X11InsertionTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d) GTEST_SKIP() << "no X11 display";
        settings_cache::reset_for_testing();
        platform_ = platform::make_linux_platform();
        platform::install_platform(platform_);
        dir_ = fs::temp_directory_path() / ("bv-sink-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }

    void TearDown() override {
        if (sink_pid_ > 0) {
            ::kill(sink_pid_, SIGTERM);
            int status = 0;
            ::waitpid(sink_pid_, &status, 0);
        }
        if (!dir_.empty()) fs::remove_all(dir_);
        settings_cache::reset_for_testing();
    }

    // Starts the sink window and answers its window id once the window
    // manager lists it and the window holds the keyboard focus. (The window
    // manager's active-window property can still name a closed sink whose
    // id the server has handed to this one, so it proves nothing here.)
    platform::WindowId start_sink(const std::string& title) {
        out_ = dir_ / "typed.txt";
        sink_pid_ = ::fork();
        if (sink_pid_ == 0) {
            ::execl(BRIMVALE_X11_SINK, BRIMVALE_X11_SINK, title.c_str(), out_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        platform::WindowId id = 0;
        eventually([&] {
            auto list = platform_->windows->list_windows();
            if (!list) return false;
            for (const auto& w : *list) {
                if (w.title == title) id = w.id;
            }
            return id != 0 && fs::exists(out_);
        });
        // The window manager hands the new window the focus a moment after it
        // is listed; until then typed keys land wherever the focus was (right
        // after an earlier sink closed: nowhere).
        eventually([&] {
            auto focused = platform_->windows->foreground();
            return id != 0 && focused && *focused == id;
        });
        return id;
    }

    bool sink_shows(const std::string& expected) {
        return eventually([&] { return read_file(out_) == expected; });
    }

    // Types `text` into the empty sink and answers the method the insertion
    // used once the sink shows it (empty when it never does).
    // Keys lost on the shared test display (another program held the focus
    // for a moment) are said in the output; the sink is emptied with
    // backspaces, focused again, and the text typed once more.
    std::string type_into_sink(platform::WindowId sink, const std::string& text, InsertMethod method) {
        auto typed = insert_text_locked(*platform_, clock_, hotkeys_, {sink, text, method});
        if (!typed) {
            ADD_FAILURE() << typed.error().display();
            return {};
        }
        if (eventually([&] { return read_file(out_) == text; }, 20s)) return typed->method_used;
        const std::string arrived = read_file(out_);
        const auto focused = platform_->windows->foreground();
        std::fprintf(stderr, "the sink shows \"%s\" (foreground %llu, sink %llu): emptying it, focusing it and typing again\n",
                     arrived.c_str(), static_cast<unsigned long long>(focused ? *focused : 0),
                     static_cast<unsigned long long>(sink));
        if (!platform_->windows->focus(sink)) return {};
        eventually([&] {
            auto now = platform_->windows->foreground();
            return now && *now == sink;
        });
        for (unsigned char c : arrived) {
            if ((c & 0xC0) != 0x80 && !send_key_tap(*platform_->input, kVkBack)) return {};
        }
        if (!eventually([&] { return read_file(out_).empty(); })) return {};
        typed = insert_text_locked(*platform_, clock_, hotkeys_, {sink, text, method});
        if (!typed) {
            ADD_FAILURE() << typed.error().display();
            return {};
        }
        return sink_shows(text) ? typed->method_used : std::string();
    }

    std::shared_ptr<platform::Platform> platform_;
    // The insertion waits for real here: the sink reads real X11 events.
    MachineInsertionClock clock_;
    // Nothing records by push-to-talk: every modifier left down is released.
    hotkeys::HotkeyState hotkeys_;
    fs::path dir_;
    fs::path out_;
    pid_t sink_pid_ = -1;
};

TEST_F(X11InsertionTest, XTestTextArrivesInARealWindowInLatinAndCyrillic) {
    const auto sink = start_sink("Sink Unicode");
    ASSERT_NE(sink, 0u) << "the sink window never appeared";

    EXPECT_EQ(type_into_sink(sink, "Hello, World! 42", InsertMethod::Unicode), "unicode") << read_file(out_);
    ASSERT_EQ(read_file(out_), "Hello, World! 42");

    auto cyrillic = insert_text_locked(*platform_, clock_, hotkeys_, {sink, "\nПривет, мир! Ёлка ёж", InsertMethod::Unicode});
    ASSERT_TRUE(cyrillic) << cyrillic.error().display();
    EXPECT_TRUE(sink_shows("Hello, World! 42\nПривет, мир! Ёлка ёж")) << read_file(out_);
}

TEST_F(X11InsertionTest, KeyboardStrategyAndBackspacesInARealWindow) {
    const auto sink = start_sink("Sink Keyboard");
    ASSERT_NE(sink, 0u);
    ASSERT_FALSE(type_into_sink(sink, "Mixed Case 7 и ещё", InsertMethod::Keyboard).empty()) << read_file(out_);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(send_key_tap(*platform_->input, kVkBack));
    EXPECT_TRUE(sink_shows("Mixed Case 7 и")) << read_file(out_);
}

TEST_F(X11InsertionTest, ClipboardPasteRestoresTheUsersImageAndHtml) {
    const auto sink = start_sink("Sink Paste");
    ASSERT_NE(sink, 0u);

    // "Another program" owns the clipboard with an image large enough for an
    // incremental transfer, some HTML and text.
    std::string png(600 * 1024, '\0');
    std::mt19937 rng(7);
    for (auto& c : png) c = static_cast<char>(rng() & 0xFF);
    platform::ClipboardContent user;
    user.items = {{"image/png", "image/png", 8, png},
                  {"text/html", "text/html", 8, "<b>bold</b>"},
                  {"UTF8_STRING", "UTF8_STRING", 8, "user text"}};
    auto other_program = std::make_shared<platform::linux::X11Clipboard>();
    ASSERT_TRUE(other_program->restore(user, false));

    auto outcome = insert_text_locked(*platform_, clock_, hotkeys_, {sink, "вставлено 😀", InsertMethod::Clipboard});
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->method_used, "clipboard");
    EXPECT_TRUE(sink_shows("вставлено 😀")) << read_file(out_);

    platform::linux::X11Clipboard reader;
    auto after = reader.snapshot();
    ASSERT_TRUE(after) << after.error();
    auto find = [&](const std::string& format) -> std::string {
        for (const auto& i : after->items) {
            if (i.format == format) return i.bytes;
        }
        return "<missing>";
    };
    EXPECT_EQ(find("image/png").size(), png.size());
    EXPECT_TRUE(find("image/png") == png);
    EXPECT_EQ(find("text/html"), "<b>bold</b>");
    EXPECT_EQ(find("UTF8_STRING"), "user text");
    auto text = reader.text();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "user text");
}

TEST_F(X11InsertionTest, ClipboardChangeCountSeesOtherPrograms) {
    platform::linux::X11Clipboard ours, theirs;
    auto before = ours.change_count();
    ASSERT_TRUE(before);
    ASSERT_TRUE(theirs.set_text("someone else", false));
    auto after = ours.change_count();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
    auto text = ours.text();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "someone else");
}

// The PRIMARY selection beside the clipboard, and the count of our text
// handed to another program: it grows when that program reads the text,
// not when we merely hold it.
TEST_F(X11InsertionTest, PrimarySelectionAndHandedOutTextOnARealServer) {
    platform::linux::X11Clipboard ours, theirs;
    ASSERT_TRUE(ours.set_primary_text("selected words"));
    ASSERT_TRUE(ours.set_text("copied words", false));
    const auto start = ours.handed_out_count(0);
    ASSERT_TRUE(start);
    EXPECT_EQ(ours.handed_out_count(0).value_or(0), *start);

    EXPECT_EQ(theirs.primary_text().value_or(std::nullopt), "selected words");
    const auto after_primary = ours.handed_out_count(0);
    ASSERT_TRUE(after_primary);
    EXPECT_GT(*after_primary, *start);
    EXPECT_EQ(theirs.text().value_or(std::nullopt), "copied words");
    EXPECT_GT(ours.handed_out_count(0).value_or(0), *after_primary);

    ASSERT_TRUE(ours.release_primary());
    EXPECT_EQ(theirs.primary_text().value_or("<failed>"), std::nullopt);
    ASSERT_TRUE(theirs.set_primary_text("their selection"));
    EXPECT_EQ(ours.primary_text().value_or(std::nullopt), "their selection");
    ASSERT_TRUE(ours.release_primary());  // held by them: left alone
    EXPECT_EQ(ours.primary_text().value_or(std::nullopt), "their selection");
}

// The clipboard's text asked for by the X client `display` through its window
// `requestor`, as an application's paste asks for it: on the answer the text
// is read and the property deleted. True once answered and read.
bool request_clipboard_text(Display* display, Window requestor) {
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom property = XInternAtom(display, "BV_TEST_PASTE", False);
    XConvertSelection(display, clipboard, XInternAtom(display, "UTF8_STRING", False), property, requestor,
                      CurrentTime);
    XFlush(display);
    const bool answered = eventually([&] {
        XEvent ev;
        while (XCheckTypedWindowEvent(display, requestor, SelectionNotify, &ev)) {
            if (ev.xselection.property == property) return true;
        }
        return false;
    }, 10s);
    if (!answered) return false;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool read = XGetWindowProperty(display, requestor, property, 0, 1 << 20, True, AnyPropertyType, &type,
                                         &format, &items, &after, &data) == Success && items > 0;
    if (data) XFree(data);
    XFlush(display);
    return read;
}

// Counted for a window, only the reads of the client that made it count: a
// clipboard manager's copy is not the target's paste, nor a request another
// client makes in the target window's name; a read through any window of the
// target's own connection is.
TEST_F(X11InsertionTest, HandedOutTextIsCountedPerReadingClient) {
    platform::linux::X11Clipboard ours, manager;
    Display* app = XOpenDisplay(std::getenv("DISPLAY"));
    ASSERT_NE(app, nullptr);
    const Window root = DefaultRootWindow(app);
    const Window top = XCreateSimpleWindow(app, root, 0, 0, 10, 10, 0, 0, 0);
    const Window helper = XCreateSimpleWindow(app, root, 0, 0, 1, 1, 0, 0, 0);  // the toolkit's requestor
    XSync(app, False);

    ASSERT_TRUE(ours.set_text("dictated words", true));
    const auto before = ours.handed_out_count(top);
    const auto any_before = ours.handed_out_count(0);
    ASSERT_TRUE(before && any_before);
    EXPECT_EQ(manager.text().value_or(std::nullopt), "dictated words");
    EXPECT_EQ(ours.handed_out_count(top).value_or(99), *before);
    EXPECT_GT(ours.handed_out_count(0).value_or(0), *any_before);

    // Another client naming the application's window as the requestor gets
    // the text written there, but the application never asked and leaves it
    // unread: no paste of that window.
    Display* stranger = XOpenDisplay(std::getenv("DISPLAY"));
    ASSERT_NE(stranger, nullptr);
    const Atom named = XInternAtom(stranger, "BV_TEST_NAMED", False);
    XConvertSelection(stranger, XInternAtom(stranger, "CLIPBOARD", False), XInternAtom(stranger, "UTF8_STRING", False),
                      named, top, CurrentTime);
    XFlush(stranger);
    const Atom named_here = XInternAtom(app, "BV_TEST_NAMED", False);
    ASSERT_TRUE(eventually([&] {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const bool there = XGetWindowProperty(app, top, named_here, 0, 64, False, AnyPropertyType, &type, &format,
                                              &items, &after, &data) == Success && items > 0;
        if (data) XFree(data);
        return there;
    }, 10s));
    EXPECT_EQ(ours.handed_out_count(top).value_or(99), *before);
    XCloseDisplay(stranger);

    ASSERT_TRUE(request_clipboard_text(app, helper));
    EXPECT_TRUE(eventually([&] { return ours.handed_out_count(top).value_or(0) > *before; }, 10s));

    XDestroyWindow(app, helper);
    XDestroyWindow(app, top);
    XCloseDisplay(app);
}

TEST_F(X11InsertionTest, HiddenTextCarriesTheClipboardManagerHint) {
    platform::linux::X11Clipboard ours, reader;
    auto has_hint = [&]() -> std::optional<std::string> {
        auto snap = reader.snapshot();
        if (!snap) return std::nullopt;
        for (const auto& i : snap->items) {
            if (i.format == "x-kde-passwordManagerHint") return i.bytes;
        }
        return std::string("<none>");
    };
    ASSERT_TRUE(ours.set_text("secret text", true));
    EXPECT_EQ(has_hint(), "secret");
    ASSERT_TRUE(ours.set_text("plain text", false));
    EXPECT_EQ(has_hint(), "<none>");
}

TEST_F(X11InsertionTest, GlobalShortcutArrivesThroughTheKeyGrab) {
    auto shortcuts = shell::make_x11_global_shortcuts(app::run_on_ui_thread);
    ASSERT_TRUE(shortcuts) << shortcuts.error();
    const auto w = *shell::parse_accelerator("Ctrl+Shift+W");
    std::mutex lock;
    std::vector<shell::ShortcutState> seen;
    ASSERT_TRUE((*shortcuts)->register_shortcut(w, [&](const shell::Accelerator&, shell::ShortcutState s) {
        std::lock_guard g(lock);
        seen.push_back(s);
    }));

    // A second program cannot take the same grab.
    auto second = shell::make_x11_global_shortcuts(app::run_on_ui_thread);
    ASSERT_TRUE(second);
    EXPECT_FALSE((*second)->register_shortcut(w, [](const shell::Accelerator&, shell::ShortcutState) {}));

    auto& input = *platform_->input;
    const auto press = [&] {
        ASSERT_TRUE(input.key_down("ctrl"));
        ASSERT_TRUE(input.key_down("shift"));
        ASSERT_TRUE(input.key_tap("w"));
        ASSERT_TRUE(input.key_up("shift"));
        ASSERT_TRUE(input.key_up("ctrl"));
    };
    const auto seen_count = [&] {
        std::lock_guard g(lock);
        return seen.size();
    };
    const auto both_seen = [&] { return seen_count() >= 2; };
    press();
    // Nothing at all arriving means the keys went astray on the shared test
    // display (another program can hold the whole keyboard for a moment):
    // said in the output, and pressed once more.
    if (!eventually(both_seen, 20s) && seen_count() == 0) {
        std::fprintf(stderr, "the shortcut did not arrive: pressing it again\n");
        press();
    }
    EXPECT_TRUE(eventually(both_seen));
    {
        std::lock_guard g(lock);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], shell::ShortcutState::Pressed);
        EXPECT_EQ(seen[1], shell::ShortcutState::Released);
    }
    ASSERT_TRUE((*shortcuts)->unregister_shortcut(w));
    EXPECT_TRUE((*second)->register_shortcut(w, [](const shell::Accelerator&, shell::ShortcutState) {}));
}

}  // namespace
}  // namespace brimvale::text_insertion::test
