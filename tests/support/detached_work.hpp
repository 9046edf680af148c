#pragma once
// The teardown of a test whose dictation hands work to other threads that
// holds the fixture's services by reference: the transcription task on the
// task workers, the insertion it hands to the blocking pool (which types on
// the services' platform, times itself on their insertion clock and corrects
// against their tracker). The fixture waits for that work before its
// services, platform and model backend are destroyed.

#include "support/event_recorder.hpp"
#include "support/eventually.hpp"
#include "engine/audio/audio_state.hpp"
#include "settings_flags.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace brimvale::test {

// One piece of detached work and the check that it has finished.
struct DetachedWork {
    std::string what;
    std::function<bool()> finished;
};

// How long a teardown waits for detached work: long enough for a real
// recognition on a loaded machine, short of the tests' time limit.
inline constexpr std::chrono::seconds kDetachedWorkBound{120};

// Waits until every piece of `work` has finished, at most `bound`. Past the
// bound it reports the pieces still running as the test's failure and ends
// the program: destroying the services under work that still runs would
// crash later, somewhere unrelated, or not at all.
inline void await_detached_work(const std::vector<DetachedWork>& work,
                                std::chrono::steady_clock::duration bound = kDetachedWorkBound) {
    const auto all_finished = [&work] {
        for (const auto& w : work) {
            if (!w.finished()) return false;
        }
        return true;
    };
    if (eventually(all_finished, bound)) return;
    std::string running;
    for (const auto& w : work) {
        if (w.finished()) continue;
        if (!running.empty()) running += ", ";
        running += w.what;
    }
    ADD_FAILURE() << "detached work still ran "
                  << std::chrono::duration_cast<std::chrono::seconds>(bound).count() << " s after the test ("
                  << running << "); ending the program rather than destroying its services under it";
    std::fflush(stdout);
    std::_Exit(EXIT_FAILURE);
}

// The insertions delivery handed to the insertion module (a final text it
// announced with `auto_insert` in an interactive run) that have not
// reported `text:inserted` or `text:insert_error` yet, as seen in `recorded`.
inline std::size_t unreported_insertions(const EventRecorder& recorded) {
    if (settings_cache::wizard_active() || settings_cache::e2e_mode()) return 0;
    std::size_t handed = 0;
    for (const auto& completed : recorded.named("bv:transcription_completed")) {
        const auto& p = completed.payload;
        const auto text = p.find("text");
        if (p.value("auto_insert", false) && text != p.end() && text->is_string() &&
            !text->get_ref<const std::string&>().empty()) {
            ++handed;
        }
    }
    const std::size_t reported = recorded.named("text:inserted").size() + recorded.named("text:insert_error").size();
    return handed > reported ? handed - reported : 0;
}

// What a test's dictations may have left running.
struct DictationWork {
    // A transcription task was started: the program's processing stage ran
    // or the test spawned one. (A fake stage, or a test that sets the state
    // itself, leaves the recorder in Processing with no task behind it.)
    bool transcription_task = false;
    // Delivery inserts with the insertion module rather than a test's own
    // `run_insertion`.
    bool default_insertion = false;
};

// The detached work of the dictations a test ran on `recorder`, seen through
// the events in `recorded`: the transcription task until it returns the
// recorder from Processing (its last step on the services), and every
// insertion delivery handed to the insertion module until it reports.
inline std::vector<DetachedWork> dictation_work(const engine::audio::Recorder& recorder,
                                                const EventRecorder& recorded, DictationWork what) {
    std::vector<DetachedWork> work;
    if (what.transcription_task) {
        work.push_back({"the transcription task",
                        [&recorder] { return recorder.state().kind != engine::audio::AudioStateKind::Processing; }});
    }
    if (what.default_insertion) {
        work.push_back({"an insertion delivery handed on", [&recorded] { return unreported_insertions(recorded) == 0; }});
    }
    return work;
}

}  // namespace brimvale::test
