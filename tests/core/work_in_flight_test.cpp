// The count of detached work: what it reports as running, how long its wait
// lasts, and holds that outlive the count they were taken from.
#include "runtime/work_in_flight.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brimvale {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Past any deadline: the wait answers at once.
std::chrono::steady_clock::time_point already() { return std::chrono::steady_clock::now() - 1s; }

TEST(WorkInFlight, CountsEachPieceUntilItsLastCopyGoes) {
    WorkInFlight work;
    EXPECT_EQ(work.running(), Names{});
    std::optional<WorkInFlight::Hold> task = work.hold("the task");
    std::optional<WorkInFlight::Hold> insertion = work.hold("an insertion");
    std::optional<WorkInFlight::Hold> second = work.hold("an insertion");
    EXPECT_EQ(work.running(), (Names{"an insertion", "an insertion", "the task"}));

    // A copy handed to another task keeps the piece counted.
    std::optional<WorkInFlight::Hold> copy = *task;
    task.reset();
    EXPECT_EQ(work.running(), (Names{"an insertion", "an insertion", "the task"}));
    copy.reset();
    EXPECT_EQ(work.running(), (Names{"an insertion", "an insertion"}));
    second.reset();
    EXPECT_EQ(work.wait_until_idle(already()), Names{"an insertion"}) << "past its deadline the wait names what runs";
    insertion.reset();
    EXPECT_EQ(work.wait_until_idle(already()), Names{});

    // A default hold counts nothing.
    const WorkInFlight::Hold none;
    EXPECT_EQ(work.running(), Names{});
}

TEST(WorkInFlight, WaitEndsWhenTheLastPieceEndsOnAnotherThread) {
    WorkInFlight work;
    // The finisher lets go a little later, so that the wait below is entered
    // while the task still runs and has to be woken.
    std::thread finisher([held = work.hold("the task")]() mutable {
        std::this_thread::sleep_for(20ms);
        held = {};
    });
    EXPECT_EQ(work.wait_until_idle(std::chrono::steady_clock::now() + 60s), Names{});
    finisher.join();
}

TEST(WorkInFlight, CountsShareNothingAndAHoldMayOutliveItsCount) {
    WorkInFlight first;
    WorkInFlight::Hold outliving;
    {
        WorkInFlight second;
        outliving = second.hold("late work");
        const WorkInFlight::Hold own = first.hold("own work");
        EXPECT_EQ(first.running(), Names{"own work"});
        EXPECT_EQ(second.running(), Names{"late work"});
    }
    EXPECT_EQ(first.running(), Names{});
    outliving = {};  // releases into the count's state, which it kept alive
}

}  // namespace
}  // namespace brimvale
