// The waker shared by a waiting thread and its sources: a notification that
// comes after the waiter's mark wakes it however late the wait begins, one
// from before the mark does not, and the wait ends at its deadline on the
// clock it was given.
#include "engine/audio/audio_channels.hpp"
#include "engine/audio/audio_clock.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace brimvale::engine::audio::test {
namespace {

using brimvale::test::eventually;
using namespace std::chrono_literals;

// Both waits, on a deadline that has already passed, so that each answers
// from what it was notified of alone.
TEST(WakerTest, AnswersWhetherANotificationCameAfterTheMark) {
    ManualAudioClock clock;
    const auto past_system = std::chrono::steady_clock::now() - 1s;
    const auto past_manual = clock.now() - 1s;
    struct Case {
        const char* name;
        bool notify_before_mark;
        bool notify_after_mark;
        bool woken;
    };
    const Case cases[] = {
        {"no notification", false, false, false},
        {"notified between mark and wait", false, true, true},
        {"notified only before the mark", true, false, false},
        {"notified before and after the mark", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Waker waker;
        if (c.notify_before_mark) waker.notify();
        const Waker::Mark seen = waker.mark();
        if (c.notify_after_mark) waker.notify();
        EXPECT_EQ(waker.wait_until(seen, past_system), c.woken);
        EXPECT_EQ(waker.wait_until(seen, clock, past_manual), c.woken);
    }
}

// A waiter on a manual clock that never moves can only leave through the
// notification from another thread.
TEST(WakerTest, NotificationFromAnotherThreadEndsTheWait) {
    ManualAudioClock clock;
    Waker waker;
    const Waker::Mark seen = waker.mark();
    auto woken = std::async(std::launch::async, [&] { return waker.wait_until(seen, clock, clock.now() + 1h); });
    ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
    waker.notify();
    ASSERT_EQ(woken.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(woken.get());
}

// Without a notification the wait lasts until the given clock reaches the
// deadline, and no longer.
TEST(WakerTest, WaitWithoutNotificationEndsAtTheDeadlineOfItsClock) {
    ManualAudioClock clock;
    Waker waker;
    const Waker::Mark seen = waker.mark();
    std::atomic<bool> returned{false};
    auto woken = std::async(std::launch::async, [&] {
        const bool result = waker.wait_until(seen, clock, clock.now() + 2s);
        returned = true;
        return result;
    });
    ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
    clock.advance(1s);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned.load());
    clock.advance(1s);
    ASSERT_EQ(woken.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(woken.get());
}

}  // namespace
}  // namespace brimvale::engine::audio::test
