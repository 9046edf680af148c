#pragma once
// A count of the detached work that still runs on behalf of an object that
// owns one (the recorder's processing tasks, the insertion tracker's
// insertions), so that whoever is about to destroy what that work uses can
// first wait for it to end. The program never waits on one: its objects live
// to the end of the process.
//
// A piece of work is counted from the moment its Hold is taken, which the
// spawner does before it hands the work to another thread, until the last
// copy of that Hold is destroyed, which the work does after its last step on
// what it was handed. Holds keep the count's shared state alive themselves:
// a Hold may outlive the WorkInFlight it was taken from.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace brimvale {

class WorkInFlight {
    struct State;

public:
    // Counts one piece of work while any copy of it lives. A default Hold
    // counts nothing.
    class Hold {
    public:
        Hold() = default;

    private:
        friend class WorkInFlight;
        explicit Hold(std::shared_ptr<void> entry) : entry_(std::move(entry)) {}
        std::shared_ptr<void> entry_;
    };

    WorkInFlight();
    WorkInFlight(const WorkInFlight&) = delete;
    WorkInFlight& operator=(const WorkInFlight&) = delete;

    // Starts counting one piece of work named `what` (how a report of what
    // still runs names it). Safe from any thread.
    [[nodiscard]] Hold hold(std::string what);

    // What still runs: the name of every piece counted now, once per piece,
    // in name order. Empty: nothing runs.
    std::vector<std::string> running() const;

    // Waits until nothing runs or `deadline` passes, whichever comes first,
    // and answers running() at that moment.
    std::vector<std::string> wait_until_idle(std::chrono::steady_clock::time_point deadline) const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace brimvale
