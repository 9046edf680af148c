#include "runtime/async_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

namespace brimvale::runtime {
namespace {

TEST(AsyncRuntime, TasksAndBlockingWorkRunOffTheCallingThread) {
    std::promise<std::thread::id> task_thread;
    std::promise<std::thread::id> blocking_thread;
    spawn([&] { task_thread.set_value(std::this_thread::get_id()); });
    spawn_blocking([&] { blocking_thread.set_value(std::this_thread::get_id()); });
    EXPECT_NE(task_thread.get_future().get(), std::this_thread::get_id());
    EXPECT_NE(blocking_thread.get_future().get(), std::this_thread::get_id());
}

TEST(AsyncRuntime, ThrowingTaskDoesNotStopLaterTasks) {
    spawn([] { throw std::runtime_error("boom"); });
    std::promise<void> ran;
    spawn([&] { ran.set_value(); });
    ran.get_future().get();
}

TEST(AsyncRuntime, BlockingPoolKeepsTasksMovingWhileItWaits) {
    // A blocked blocking-pool job must not hold up ordinary tasks.
    std::promise<void> release;
    auto released = release.get_future().share();
    spawn_blocking([released] { released.wait(); });
    std::promise<void> task_ran;
    spawn([&] { task_ran.set_value(); });
    task_ran.get_future().get();
    release.set_value();
}

TEST(AsyncRuntime, TimerRunsItsTaskOffTheCallingThreadOnceDue) {
    std::promise<std::thread::id> ran;
    call_at(std::chrono::steady_clock::now(), [&] { ran.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

// In a child process: shutdown ends the runtime for good. A shutdown that
// waited for the hour-long timer would hang until the test's time limit.
TEST(AsyncRuntimeDeathTest, ShutdownCancelsAPendingTimerInsteadOfWaitingForIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<bool> ran{false};
            call_at(std::chrono::steady_clock::now() + std::chrono::hours(1), [] { ran = true; });
            shutdown();
            std::exit(ran ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brimvale::runtime
