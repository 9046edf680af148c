// The Linux platform's services that need a display, a sound server or a
// session bus: their answers when there is none (the usual case on a build
// machine), and their work when there is one (X11 tests skip without
// DISPLAY; sound tests skip when no server answers).

#include "platform/linux/linux_basic_services.hpp"
#include "platform/linux/secret_credential_store.hpp"
#include "platform/linux/session_bus.hpp"
#include "platform/linux/vulkan_gpu_query.hpp"
#include "platform/linux/xtest_injector.hpp"
#include "platform/platform.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <thread>

namespace brimvale::platform::linux {
namespace {

using test::ScopedEnv;

TEST(LinuxPlatform, BuildingItConnectsToNothingAndMissingServersAreErrors) {
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv session("XDG_SESSION_TYPE", std::nullopt);
    ScopedEnv pulse("PULSE_SERVER", "unix:/nonexistent/brimvale-test/native");
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    auto p = make_linux_platform();
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->simulated);

    auto keys = p->keyboard->snapshot();
    ASSERT_FALSE(keys);
    EXPECT_NE(keys.error().find("DISPLAY"), std::string::npos);
    EXPECT_FALSE(p->input->type_text("x"));
    EXPECT_FALSE(p->windows->foreground());

    auto devices = p->audio->input_devices();
    ASSERT_FALSE(devices);
    EXPECT_NE(devices.error().find("sound server"), std::string::npos) << devices.error();
    EXPECT_FALSE(p->system_audio->output_muted());
    EXPECT_FALSE(p->system_audio->pause_media());
    EXPECT_FALSE(p->notifier->show({"t", "b"}));
    EXPECT_FALSE(p->credentials->available());
}

TEST(LinuxPlatform, ServicesWithoutALinuxCounterpartAnswerUnsupported) {
    UnsupportedExtras extras;
    EXPECT_TRUE(is_unsupported(extras.is_elevated().error()));
    EXPECT_TRUE(is_unsupported(extras.relaunch_elevated({}).error()));
    EXPECT_TRUE(is_unsupported(extras.elevated_autostart_exists().error()));
    EXPECT_TRUE(is_unsupported(extras.set_elevated_autostart(std::nullopt).error()));
    EXPECT_TRUE(is_unsupported(extras.promote_audio_thread(48000).error()));
    EXPECT_TRUE(is_unsupported(extras.microphone_access_denied().error()));
    UnsupportedClipboard clipboard;
    EXPECT_TRUE(is_unsupported(clipboard.text().error()));
}

TEST(SecretStore, UnreachableBusMeansUnavailableAtOnce) {
    struct Case {
        const char* what;
        std::optional<std::string> address;
    };
    for (const Case& c : {Case{"no bus variable", std::nullopt},
                          Case{"bus socket missing", "unix:path=/nonexistent/brimvale-test/bus"}}) {
        SCOPED_TRACE(c.what);
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.address);
        SecretCredentialStore store(std::make_shared<SessionBus>());
        EXPECT_FALSE(store.available());
        auto read = store.read("Brimvale", "openai_api_key");
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find("unavailable"), std::string::npos) << read.error();
        EXPECT_FALSE(store.write("Brimvale", "openai_api_key", "sk-test"));
        EXPECT_FALSE(store.remove("Brimvale", "openai_api_key"));
        EXPECT_FALSE(store.check_entry("Brimvale", ""));
        EXPECT_TRUE(store.check_entry("Brimvale", "openai_api_key"));
    }
}

TEST(VulkanGpu, ListsAdaptersOrNothing) {
    auto adapters = VulkanGpuQuery().adapters();
    ASSERT_TRUE(adapters) << adapters.error();
    for (std::size_t i = 0; i < adapters->size(); ++i) {
        const auto& a = (*adapters)[i];
        SCOPED_TRACE(a.name);
        EXPECT_EQ(a.index, i);
        EXPECT_FALSE(a.name.empty());
        if (a.is_software() || a.kind == GpuKind::Integrated) {
            EXPECT_EQ(a.dedicated_vram_bytes, 0u);
        }
    }
}

TEST(XTestText, CodePointsAndKeysyms) {
    EXPECT_EQ(decode_utf8("aé😀"), (std::u32string{U'a', U'é', U'😀'}));
    // Stray continuation byte, truncated sequence, overlong form, surrogate.
    EXPECT_EQ(decode_utf8("\x80z"), (std::u32string{0xFFFD, U'z'}));
    EXPECT_EQ(decode_utf8("\xE2\x82"), (std::u32string{0xFFFD, 0xFFFD}));
    EXPECT_EQ(decode_utf8("\xC0\xAF"), (std::u32string{0xFFFD, 0xFFFD}));
    EXPECT_EQ(decode_utf8("\xED\xA0\x80"), (std::u32string{0xFFFD, 0xFFFD, 0xFFFD}));

    EXPECT_EQ(keysym_for_code_point(U'a'), 0x61u);
    EXPECT_EQ(keysym_for_code_point(U'é'), 0xE9u);
    EXPECT_EQ(keysym_for_code_point(U'ж'), 0x01000436u);
    EXPECT_EQ(keysym_for_code_point(U'😀'), 0x0101F600u);
    EXPECT_EQ(keysym_for_code_point(U'\n'), 0xFF0Du);  // Return
    EXPECT_EQ(keysym_for_code_point(U'\t'), 0xFF09u);  // Tab
}

// With a display (run under Xvfb): injected keys are seen by the poller, and
// the window queries answer.
class X11Live : public ::testing::Test {
protected:
    void SetUp() override {
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d) GTEST_SKIP() << "no X11 display";
        platform = make_linux_platform();
    }
    std::shared_ptr<Platform> platform;
};

TEST_F(X11Live, InjectedKeyIsSeenByThePoller) {
    ASSERT_TRUE(platform->input->key_down("shift"));
    auto down = platform->keyboard->snapshot();
    ASSERT_TRUE(down) << down.error();
    EXPECT_TRUE(down->is_down("lshift"));
    ASSERT_TRUE(platform->input->key_up("shift"));
    EXPECT_FALSE(platform->keyboard->snapshot()->is_down("shift"));
}

// The poller reads the pointer's buttons every few milliseconds through
// XInput 2, whose pointer is looked up once per display: a held middle button
// shows in every snapshot, and its release in the next one.
TEST_F(X11Live, HeldMouseButtonIsSeenInEverySnapshot) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    auto press = [&](bool down) {
        XTestFakeButtonEvent(display, 2, down ? True : False, CurrentTime);
        XSync(display, False);
    };
    ASSERT_TRUE(platform->keyboard->snapshot()) << "first snapshot";
    press(true);
    for (int i = 0; i < 3; ++i) {
        auto snap = platform->keyboard->snapshot();
        ASSERT_TRUE(snap) << snap.error();
        EXPECT_TRUE(snap->is_down("middlemouse")) << "snapshot " << i;
    }
    press(false);
    auto after = platform->keyboard->snapshot();
    ASSERT_TRUE(after) << after.error();
    EXPECT_FALSE(after->is_down("middlemouse"));
    XCloseDisplay(display);
}

// The idle hotkey poller sleeps in wait_for_input: a key or a mouse button
// pressed anywhere ends the wait, and with nothing pressed it times out.
TEST_F(X11Live, InputWaitWakesOnAKeyOrButtonAndTimesOutWithout) {
    using namespace std::chrono_literals;
    using Wait = KeyboardState::InputWait;
    auto& keyboard = *platform->keyboard;
    EXPECT_EQ(keyboard.wait_for_input(100ms), Wait::TimedOut);

    ASSERT_TRUE(platform->input->key_down("f9"));
    ASSERT_TRUE(platform->input->key_up("f9"));
    EXPECT_EQ(keyboard.wait_for_input(60s), Wait::Input);

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    std::thread clicker([&] {
        std::this_thread::sleep_for(50ms);
        XTestFakeButtonEvent(display, 2, True, CurrentTime);
        XTestFakeButtonEvent(display, 2, False, CurrentTime);
        XSync(display, False);
    });
    EXPECT_EQ(keyboard.wait_for_input(60s), Wait::Input);
    clicker.join();
    XCloseDisplay(display);

    // Once the release (which may come just after the press) is read, the
    // next wait runs its course.
    Wait last = keyboard.wait_for_input(100ms);
    if (last == Wait::Input) last = keyboard.wait_for_input(100ms);
    EXPECT_EQ(last, Wait::TimedOut);
}

// The poller's wake-up for a change that is no key ends the X11 wait too:
// one running now, or else the next.
TEST_F(X11Live, InputWaitEndsAtAWakeUp) {
    using namespace std::chrono_literals;
    using Wait = KeyboardState::InputWait;
    auto& keyboard = *platform->keyboard;
    ASSERT_TRUE(keyboard.snapshot());
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        keyboard.wake_waiter();
    });
    EXPECT_EQ(keyboard.wait_for_input(60s), Wait::Woken);
    waker.join();
    keyboard.wake_waiter();
    EXPECT_EQ(keyboard.wait_for_input(60s), Wait::Woken);
    EXPECT_EQ(keyboard.wait_for_input(100ms), Wait::TimedOut);
}

// The fullscreen check sleeps in wait_for_change: the focus moving to
// another window and a watched window being moved or closed end the wait;
// with nothing happening it times out.
TEST_F(X11Live, ChangeWaitWakesOnTheFocusAndOnAWatchedWindow) {
    using namespace std::chrono_literals;
    using Wait = WindowSystem::ChangeWait;
    auto& windows = *platform->windows;
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const auto make_window = [&](int x) {
        const Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), x, 50, 200, 150, 0, 0, 0);
        XMapWindow(display, w);
        XSync(display, False);
        return static_cast<WindowId>(w);
    };
    const WindowId first = make_window(50);
    const WindowId second = make_window(400);
    // Waits until the window manager has settled what the new windows set off.
    const auto quiet = [&](const std::vector<WindowId>& watched) {
        Wait last = Wait::Changed;
        for (int i = 0; i < 50 && last == Wait::Changed; ++i) last = windows.wait_for_change(watched, 300ms);
        return last;
    };
    const Wait settled = quiet({first});
    if (settled == Wait::Unsupported) {
        XCloseDisplay(display);
        GTEST_SKIP() << "no window manager on this display";
    }
    ASSERT_EQ(settled, Wait::TimedOut);

    // The focus moves: the root window tells, with no window watched.
    ASSERT_EQ(quiet({}), Wait::TimedOut);
    const auto focused = windows.foreground();
    ASSERT_TRUE(focused) << focused.error();
    ASSERT_TRUE(windows.focus(*focused == second ? first : second));
    EXPECT_EQ(windows.wait_for_change({}, 60s), Wait::Changed) << "focus moved";
    ASSERT_EQ(quiet({first}), Wait::TimedOut);

    XMoveWindow(display, static_cast<Window>(first), 120, 80);
    XSync(display, False);
    EXPECT_EQ(windows.wait_for_change({first}, 60s), Wait::Changed) << "watched window moved";
    ASSERT_EQ(quiet({first}), Wait::TimedOut);

    XDestroyWindow(display, static_cast<Window>(first));
    XSync(display, False);
    EXPECT_EQ(windows.wait_for_change({first}, 60s), Wait::Changed) << "watched window closed";
    XDestroyWindow(display, static_cast<Window>(second));
    XCloseDisplay(display);
}

TEST_F(X11Live, WindowQueriesAnswer) {
    auto focused = platform->windows->foreground();
    ASSERT_TRUE(focused) << focused.error();
    auto list = platform->windows->list_windows();
    ASSERT_TRUE(list) << list.error();
    for (const auto& w : *list) EXPECT_NE(w.id, 0u);
    auto gone = platform->windows->window_info(0x7FFFFFF0);
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().find("no such window"), std::string::npos);
}

// With a sound server: the default source can be opened and delivers sound.
TEST(PulseLive, DefaultSourceDelivers) {
    auto platform = make_linux_platform();
    auto devices = platform->audio->input_devices();
    if (!devices) GTEST_SKIP() << devices.error();
    auto def = platform->audio->default_input_device();
    ASSERT_TRUE(def) << def.error();
    if (!*def) GTEST_SKIP() << "the sound server has no default capture device";
    test::Collector<std::size_t> blocks;
    auto stream = platform->audio->open_capture(
        (*def)->id, {16000, 1, SampleFormat::F32}, [&](const CaptureBlock& b) { blocks.add(b.f32.size()); },
        nullptr);
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->start());
    EXPECT_TRUE(blocks.wait_until([](const auto& v) { return v.size() >= 5; }));
    (*stream)->stop();
    const auto after_stop = blocks.items().size();
    (*stream)->stop();
    EXPECT_EQ(blocks.items().size(), after_stop);
    auto missing = platform->audio->input_device("no-such-source");
    EXPECT_FALSE(missing);

    // A stream stopped from inside its own callback gets no further block.
    test::Collector<int> calls;
    std::unique_ptr<CaptureStream> self_stopping;
    auto opened = platform->audio->open_capture(
        (*def)->id, {48000, 2, SampleFormat::I16},
        [&](const CaptureBlock&) {
            calls.add(1);
            self_stopping->stop();
        },
        nullptr);
    ASSERT_TRUE(opened) << opened.error();
    self_stopping = std::move(*opened);
    ASSERT_TRUE(self_stopping->start());
    ASSERT_TRUE(calls.wait_until([](const auto& v) { return !v.empty(); }));
    // Another stream's blocks show that the server went on delivering.
    test::Collector<std::size_t> witness;
    auto other = platform->audio->open_capture(
        (*def)->id, {16000, 1, SampleFormat::F32}, [&](const CaptureBlock& b) { witness.add(b.f32.size()); }, nullptr);
    ASSERT_TRUE(other && (*other)->start());
    EXPECT_TRUE(witness.wait_until([](const auto& v) { return v.size() >= 5; }));
    EXPECT_EQ(calls.items().size(), 1u);
    self_stopping.reset();
}

}  // namespace
}  // namespace brimvale::platform::linux
