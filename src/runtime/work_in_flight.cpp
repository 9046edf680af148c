/*
 * Counts named pieces of work in a map under one mutex. Taking a hold raises its name's count, and
 * the custom deleter run by the last copy lowers it. Waiters sleep on a condition variable until
 * the map is empty.
 */
#include "runtime/work_in_flight.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace brimvale {

struct WorkInFlight::State {
    mutable std::mutex lock;
    std::condition_variable idle;
    // Pieces running under each name; a name whose count reaches 0 is erased.
    std::map<std::string, std::size_t> running;

    std::vector<std::string> running_locked() const {
        std::vector<std::string> names;
        // Counts of a: 2 and b: 1 come out as a, a, b.
        for (const auto& [name, count] : running) names.insert(names.end(), count, name);
        return names;
    }
};

namespace {

// The name one Hold counts under, released when its last copy goes.
struct Entry {
    std::string what;
};

}  // namespace

WorkInFlight::WorkInFlight() : state_(std::make_shared<State>()) {}

WorkInFlight::Hold WorkInFlight::hold(std::string what) {
    {
        std::lock_guard guard(state_->lock);
        ++state_->running[what];
    }
    // Captures the shared state by value, so a late release still has a mutex and a map to work
    // on.
    auto release = [state = state_](Entry* entry) {
        {
            std::lock_guard guard(state->lock);
            const auto it = state->running.find(entry->what);
            // Erasing at 0 is what lets an empty map mean idle.
            if (it != state->running.end() && --it->second == 0) state->running.erase(it);
            if (state->running.empty()) state->idle.notify_all();
        }
        delete entry;
    };
    return Hold(std::shared_ptr<Entry>(new Entry{std::move(what)}, std::move(release)));
}

std::vector<std::string> WorkInFlight::running() const {
    std::lock_guard guard(state_->lock);
    return state_->running_locked();
}

std::vector<std::string> WorkInFlight::wait_until_idle(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock guard(state_->lock);
    // The predicate is tested before sleeping, so a deadline already past returns at once.
    state_->idle.wait_until(guard, deadline, [this] { return state_->running.empty(); });
    return state_->running_locked();
}

}  // namespace brimvale
