#pragma once
// The teardown of a test whose dictation hands work to other threads that
// holds the fixture's services by reference: the transcription task (and the
// retry and re-transcription tasks) on the task workers, a cancelled run's
// recognition that goes on after the state is back to Idle, the model reload
// abandoned after its bound, and the insertion handed to the blocking pool
// (which types on the services' platform, times itself on their insertion
// clock, corrects against their tracker, and after its report may still press
// Enter or play the error cue). Each counts itself on the recorder's tasks or
// the tracker's insertions while it runs; the fixture waits for both counts
// before its services, platform and model backend are destroyed.

#include "engine/audio/audio_state.hpp"
#include "engine/dictation/services.hpp"
#include "text_insertion/insertion_tracker.hpp"
#include "runtime/work_in_flight.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace brimvale::test {

// How long a teardown waits for detached work: long enough for a real
// recognition on a loaded machine, short of the tests' time limit.
inline constexpr std::chrono::seconds kDetachedWorkBound{120};

// Waits for the detached work of the dictations a test ran on `services`:
// the tasks of its recorder's processing runs, then the insertions they
// handed to its insertion tracker (a task takes the insertion's count before
// it lets go of its own, so the order matters), at most kDetachedWorkBound in
// all. Past the bound it reports the work still running as the test's failure
// and ends the program: destroying the services under work that still runs
// would crash later, somewhere unrelated, or not at all.
inline void await_dictation_work(const engine::dictation::Services& services) {
    const auto deadline = std::chrono::steady_clock::now() + kDetachedWorkBound;
    std::vector<std::string> running = services.recorder.tasks_in_flight().wait_until_idle(deadline);
    const auto insertions = services.insertion_tracker.insertions_in_flight().wait_until_idle(deadline);
    running.insert(running.end(), insertions.begin(), insertions.end());
    if (running.empty()) return;
    std::string names;
    for (const auto& what : running) {
        if (!names.empty()) names += ", ";
        names += what;
    }
    ADD_FAILURE() << "detached work still ran " << kDetachedWorkBound.count() << " s after the test (" << names
                  << "); ending the program rather than destroying its services under it";
    std::fflush(stdout);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace brimvale::test
