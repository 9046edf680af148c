// Under a real X display (Xvfb): keys injected with XTest reach the polling
// thread through XQueryKeymap. Skips without DISPLAY.

#include "hotkey_test_support.hpp"
#include "hotkeys/ptt_poller.hpp"
#include "platform/platform.hpp"

#include <condition_variable>
#include <thread>

namespace brimvale::hotkeys::test {
namespace {

class PttX11Test : public HotkeyFixture {
protected:
    void SetUp() override {
        const char* d = std::getenv("DISPLAY");
        // An empty DISPLAY counts as none. The skip returns at once, before the base set-up and
        // before a platform is made.
        if (!d || !*d) GTEST_SKIP() << "no X11 display";
        HotkeyFixture::SetUp();
        platform_ = platform::make_linux_platform();
    }

    // A minute: a loaded machine can stall the poller's thread for seconds.
    bool wait_for_event(const std::string& name, std::size_t count) {
        // The steady clock keeps the limit right if the system time changes. The wait ends as soon
        // as enough events have arrived.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (events_named(name).size() >= count) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::shared_ptr<platform::Platform> platform_;
};

TEST_F(PttX11Test, XTestKeysDriveThePoller) {
    PttEnvironment env{
        .hotkeys = *hotkeys_,
        .events = shell_events_,
        .actions = actions_,  // real clock
        .keyboard = platform_->keyboard,
        .windows = platform_->windows,
        .engine_ready = [] { return true; },
        .own_main_window = [] { return std::int64_t{0}; },
    };
    // The thread works on its own copy of the environment.
    std::thread poller([env] { hotkey_polling_thread(env); });

    ASSERT_TRUE(platform_->input->key_down("ctrl"));
    ASSERT_TRUE(platform_->input->key_down("alt"));
    // The result is kept and checked after the join, so that a timeout still releases the keys and
    // stops the thread.
    const bool started = wait_for_event("hotkey-start-recording", 1);
    ASSERT_TRUE(platform_->input->key_up("alt"));
    ASSERT_TRUE(platform_->input->key_up("ctrl"));
    const bool stopped = wait_for_event("hotkey-stop-recording", 1);
    // Asks the polling loop to end; without it the join would wait forever.
    hotkeys_->set_hotkey_listener_stop(true);
    poller.join();
    take_actions();

    EXPECT_TRUE(started);
    EXPECT_TRUE(stopped);
    // Exactly one of each: holding the combination must not start a second recording.
    EXPECT_EQ(calls_.count("start"), 1);
    EXPECT_EQ(calls_.count("stop"), 1);
}

}  // namespace
}  // namespace brimvale::hotkeys::test
