/*
 * Checks the optional rewriting of dictated text by a language model, together with the means of
 * cancelling it. The tests run run_llm_step against fake processors that answer at once, hold the
 * request, stop on cancel or throw, and compare the returned text, the history fields, the events
 * and the log. Where a request is held, the step runs on a second thread, and the test waits for a
 * future before it cancels or answers, so the order is fixed without sleeping. The last tests use
 * LlmCancel and the cancel signal alone, since the step relies on their rules about replaced and
 * dropped registrations.
 */
#include "engine/llm_step/llm_cancel.hpp"
#include "engine/llm_step/llm_step.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::llm_step {
namespace {

using testing::LogCapture;

constexpr auto kTarget = "brimvale_lib::engine::audio::transcription_pipeline";

// Answers at once with a fixed result, or holds every request until the test
// answers it; `started` tells the test that the step is now waiting.
class FakeLlm : public llm_step::LlmPostProcessor {
public:
    // Without an answer every request is held until the test calls answer.
    FakeLlm() = default;
    explicit FakeLlm(llm_step::LlmResult answer) : answer_(std::move(answer)) {}

    void postprocess_text(llm_step::LlmRequest request, llm_step::LlmDone done) override {
        std::promise<void>* started = nullptr;
        {
            // The lock covers only the bookkeeping. The callback and the promise are used after it
            // is released, because both can set other code running that may call back into this
            // object.
            std::lock_guard guard(lock_);
            requests.push_back(request);
            if (!answer_) {
                held_.push_back(std::move(done));
                // Only promises already created by when_started are fulfilled, so a test must ask
                // for the future before the request can arrive; asked for later, it would never
                // become ready.
                if (started_.size() >= held_.size()) started = &started_[held_.size() - 1];
            }
        }
        // Read without the lock, which works because answer_ is set in the constructor and never
        // changed afterwards.
        if (answer_) {
            done(*answer_);
            return;
        }
        if (started) started->set_value();
    }

    // Futures that become ready when the n-th held request has arrived.
    std::future<void> when_started(std::size_t n) {
        std::lock_guard guard(lock_);
        while (started_.size() <= n) started_.emplace_back();
        // A promise gives out its future once; a second call with the same n throws.
        return started_[n].get_future();
    }
    void answer(std::size_t n, llm_step::LlmResult result) {
        llm_step::LlmDone done;
        {
            std::lock_guard guard(lock_);
            // Copies the callback instead of moving it out, so the numbering of held requests
            // stays as it was. at throws when request n has not arrived.
            done = held_.at(n);
        }
        done(std::move(result));
    }

    // Public and read without the lock, so a test looks at it only after the step has returned.
    std::vector<llm_step::LlmRequest> requests;

private:
    std::mutex lock_;
    std::optional<llm_step::LlmResult> answer_;
    std::vector<llm_step::LlmDone> held_;
    // A deque keeps its elements in place when it grows at the end, so the pointer taken in
    // postprocess_text stays valid after the lock is released.
    std::deque<std::promise<void>> started_;
};

// Keeps the events the step sends, in order.
class SeenEvents final : public ::brimvale::Events {
public:
    void emit(const std::string& event, const nlohmann::json& payload) override {
        // The step may emit from the thread of std::async while the test thread reads, so both
        // sides take the lock.
        std::lock_guard guard(lock_);
        seen_.push_back({event, payload});
    }
    std::vector<std::pair<std::string, nlohmann::json>> seen() {
        std::lock_guard guard(lock_);
        // Returns a copy, so the caller can compare it while further events arrive.
        return seen_;
    }

private:
    std::mutex lock_;
    std::vector<std::pair<std::string, nlohmann::json>> seen_;
};

// A step that runs sends these two around everything else it emits; a missing second one would
// leave the processing state showing as active.
const std::pair<std::string, nlohmann::json> kActive{"bv:llm_processing", {{"active", true}}};
const std::pair<std::string, nlohmann::json> kInactive{"bv:llm_processing", {{"active", false}}};

// A dictation whose settings snapshot holds `s`'s values under their keys.
dictation_value::Dictation dictation_with(const llm_step::LlmStepSettings& s) {
    // The step is given a dictation and no settings struct, so the keys here must be those under
    // which it looks the values up.
    return {.config = SettingsSnapshot(nlohmann::json{{"translate_target_language", s.translate_target_language},
                                                      {"llm_auto_postprocess", s.llm_auto_postprocess},
                                                      {"llm_mode", s.llm_mode},
                                                      {"llm_provider", s.llm_provider},
                                                      {"llm_model", s.llm_model}})};
}

// Leaves the mode at its default, which the history case below sees as "improve", and sets no
// translation target.
llm_step::LlmStepSettings auto_settings() {
    llm_step::LlmStepSettings s;
    s.llm_auto_postprocess = true;
    s.llm_provider = "openai";
    s.llm_model = "gpt-test";
    return s;
}

TEST(LlmStep, DoesNotRunWithoutReasonOrWhileAWatchedProgramRuns) {
    struct Case {
        const char* name;
        llm_step::LlmStepSettings settings;
        bool watched_process_running;
    };
    // Spaces alone do not count as a target, so with the automatic mode off there is still no
    // reason to run.
    llm_step::LlmStepSettings blank_target;
    blank_target.translate_target_language = "   ";
    const std::vector<Case> cases = {
        {"auto off, no target", llm_step::LlmStepSettings{}, false},
        {"target of spaces only", blank_target, false},
        {"watched program running", auto_settings(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The prepared answer differs from the input, so a step that ran by mistake would show in
        // the text as well as in the requests.
        FakeLlm llm(llm_step::LlmResult("rewritten"));
        LlmCancel cancel;
        SeenEvents events;
        const auto out = llm_step::run_llm_step({llm, cancel, events, c.watched_process_running}, dictation_with(c.settings), "Hello world.", "en");
        EXPECT_EQ(out.text, "Hello world.");
        EXPECT_FALSE(out.raw_text);
        EXPECT_TRUE(llm.requests.empty());
        EXPECT_TRUE(events.seen().empty());
    }
}

TEST(LlmStep, ResultsAndWhatTheHistoryRecords) {
    struct Case {
        const char* name;
        llm_step::LlmStepSettings settings;
        llm_step::LlmResult answer;
        std::string text;
        std::optional<std::string> llm_mode;  // nothing: no history fields at all
        bool error_event;
        bool sizes_logged;
    };
    // The automatic mode stays off here: a target alone is enough to run the step. The target is
    // trimmed, and it takes precedence over "formal" in the history, giving "translate:German".
    llm_step::LlmStepSettings translate;
    translate.translate_target_language = "  German ";
    translate.llm_mode = "formal";
    translate.llm_model = "m";
    // History fields are recorded only when the text really changed. The same text is a usable
    // answer, so it is logged, but it leaves no history; a blank answer and a failure both fall
    // back to the text before the step.
    const std::vector<Case> cases = {
        {"rewritten", auto_settings(), llm_step::LlmResult("Hello, world!"), "Hello, world!", "improve", false, true},
        {"translation without auto mode", translate, llm_step::LlmResult("Hallo Welt."), "Hallo Welt.", "translate:German",
         false, true},
        {"same text", auto_settings(), llm_step::LlmResult("Hello world."), "Hello world.", std::nullopt, false, true},
        {"blank answer", auto_settings(), llm_step::LlmResult(" \n\t"), "Hello world.", std::nullopt, false, false},
        {"failure", auto_settings(), llm_step::LlmResult(tl::unexpect, AppError::engine("provider down")), "Hello world.",
         std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLlm llm(c.answer);
        LlmCancel cancel;
        SeenEvents events;
        LogCapture logs;
        const dictation_value::Dictation dictation = dictation_with(c.settings);
        const auto out = llm_step::run_llm_step({llm, cancel, events}, dictation, "Hello world.", "en");

        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(out.llm_mode, c.llm_mode);
        if (c.llm_mode) {
            EXPECT_EQ(out.raw_text, std::optional<std::string>("Hello world."));
            EXPECT_EQ(out.llm_provider, std::optional<std::string>(c.settings.llm_provider));
            EXPECT_EQ(out.llm_model, std::optional<std::string>(c.settings.llm_model));
        } else {
            // The four history fields come together or not at all.
            EXPECT_FALSE(out.raw_text || out.llm_provider || out.llm_model);
        }

        ASSERT_EQ(llm.requests.size(), 1u);
        EXPECT_EQ(llm.requests[0].text, "Hello world.");
        EXPECT_EQ(llm.requests[0].language, "en");
        EXPECT_FALSE(llm.requests[0].retry);
        // The LLM call reads the dictation's settings, not those of now.
        ASSERT_TRUE(llm.requests[0].settings);
        EXPECT_EQ(llm.requests[0].settings->values(), dictation.config.values());
        // The only target set in these cases is "  German ", so the request must carry it trimmed,
        // and no value where the setting is empty.
        const auto expected_target = c.settings.translate_target_language.empty()
                                         ? std::nullopt
                                         : std::optional<std::string>("German");
        EXPECT_EQ(llm.requests[0].translate_target, expected_target);

        // An error is reported between the two processing events, so the closing one comes last
        // even after a failure.
        std::vector<std::pair<std::string, nlohmann::json>> expected_events{kActive};
        if (c.error_event) expected_events.push_back({"bv:llm_error", {{"error", "Engine error: provider down"}, {"code", "internal"}}});
        expected_events.push_back(kInactive);
        EXPECT_EQ(events.seen(), expected_events);

        // Every usable answer is logged with its sizes; a blank answer is silent.
        EXPECT_EQ(logs.mentions("LLM post-processing: "), c.sizes_logged);
        EXPECT_EQ(logs.has(log::Level::Warn, kTarget,
                           "LLM post-processing failed: Engine error: provider down; using original text"),
                  c.error_event);
    }
}

TEST(LlmStep, LogsSizesInCharactersNotBytes) {
    FakeLlm llm(llm_step::LlmResult("Привет, мир!"));
    LlmCancel cancel;
    SeenEvents events;
    LogCapture logs;
    llm_step::run_llm_step({llm, cancel, events}, dictation_with(auto_settings()), "привет мир", "ru");
    // "привет мир" has 10 characters in 19 bytes and "Привет, мир!" 12 in 21, so a count of bytes
    // would give other numbers.
    EXPECT_TRUE(logs.has(log::Level::Info, kTarget, "LLM post-processing: 10c -> 12c"));
}

TEST(LlmStep, CancelDuringASlowRequestDeliversTheTextBeforeTheStep) {
    FakeLlm llm;
    LlmCancel cancel;
    SeenEvents events;
    LogCapture logs;
    // Must come before the step starts, as the fake signals only futures that were asked for
    // beforehand.
    auto started = llm.when_started(0);
    // A thread of its own is needed: the step blocks until it is answered or cancelled, and a
    // deferred call would not begin until step.get(), so the wait below would never end.
    auto step = std::async(std::launch::async, [&] {
        return llm_step::run_llm_step({llm, cancel, events}, dictation_with(auto_settings()), "Pre-LLM text.", "en");
    });
    started.get();
    EXPECT_FALSE(cancel.cancel_requested());

    EXPECT_EQ(cancel.cancel_postprocess(), (nlohmann::json{{"cancelled", true}}));
    // Returns although request 0 has had no answer; the cancel alone ends the wait.
    const auto out = step.get();

    EXPECT_EQ(out.text, "Pre-LLM text.");
    EXPECT_FALSE(out.raw_text);
    EXPECT_EQ(events.seen(), (std::vector<std::pair<std::string, nlohmann::json>>{kActive, kInactive}));
    EXPECT_TRUE(logs.has(log::Level::Info, kTarget, "LLM post-processing cancelled by user \u2014 inserting raw text"));
    EXPECT_FALSE(cancel.cancel_requested());  // the end of the cancelled step clears it

    // The abandoned request answering late changes nothing.
    llm.answer(0, llm_step::LlmResult("too late"));
    EXPECT_EQ(events.seen().size(), 2u);
}

// A cancel stops the request, and a processor that honours the stop answers
// "cancelled" at once; when both are there before the step looks, the cancel
// came first and the user sees no error.
TEST(LlmStep, CancelFollowedAtOnceByTheStoppedRequestsAnswerIsNoError) {
    LlmCancel cancel;
    class StopsAtOnce : public llm_step::LlmPostProcessor {
    public:
        explicit StopsAtOnce(LlmCancel& cancel) : cancel_(cancel) {}
        void postprocess_text(llm_step::LlmRequest request, llm_step::LlmDone done) override {
            // Everything happens inside postprocess_text on the calling thread, so both the cancel
            // and the answer are in place before the step can begin to wait.
            cancel_.cancel_postprocess();  // the user's cancel, while the request runs
            // Answers only if the cancel has reached the stop token of this very request.
            if (request.stop.stop_requested()) done(llm_step::LlmResult(tl::unexpect, AppError::engine("LLM post-processing was cancelled")));
        }

    private:
        LlmCancel& cancel_;
    } llm(cancel);
    SeenEvents events;
    const auto out = llm_step::run_llm_step({llm, cancel, events}, dictation_with(auto_settings()), "Pre-LLM text.", "en");
    EXPECT_EQ(out.text, "Pre-LLM text.");
    EXPECT_FALSE(out.raw_text);
    // There is no bv:llm_error between the two, although the processor did answer with an error.
    EXPECT_EQ(events.seen(), (std::vector<std::pair<std::string, nlohmann::json>>{kActive, kInactive}));
    EXPECT_FALSE(cancel.cancel_requested());
}

TEST(LlmStep, SecondPostProcessingCancelsTheFirstButNotTheOtherWayRound) {
    FakeLlm llm;
    LlmCancel cancel;
    SeenEvents first_events;
    SeenEvents second_events;
    // Both futures are taken before either step starts, so neither signal can be missed.
    auto first_started = llm.when_started(0);
    auto second_started = llm.when_started(1);

    auto first = std::async(std::launch::async, [&] {
        return llm_step::run_llm_step({llm, cancel, first_events}, dictation_with(auto_settings()), "first.", "en");
    });
    // Makes sure the first step has registered and sent its request before the second starts;
    // otherwise it would be open which one replaces the other.
    first_started.get();
    auto second = std::async(std::launch::async, [&] {
        return llm_step::run_llm_step({llm, cancel, second_events}, dictation_with(auto_settings()), "second.", "en");
    });
    second_started.get();

    // The first ends as if cancelled, as soon as the second registered.
    const auto first_out = first.get();
    EXPECT_EQ(first_out.text, "first.");
    EXPECT_FALSE(first_out.raw_text);
    EXPECT_EQ(first_events.seen(), (std::vector<std::pair<std::string, nlohmann::json>>{kActive, kInactive}));

    // The end of the first must not have cancelled the second.
    llm.answer(1, llm_step::LlmResult("Second, improved."));
    // The first step has already cleaned up after itself. Had that reached the newer registration,
    // the second would return "second." instead of the answer.
    const auto second_out = second.get();
    EXPECT_EQ(second_out.text, "Second, improved.");
    EXPECT_EQ(second_out.raw_text, std::optional<std::string>("second."));
}

TEST(LlmStep, ProcessorThatThrowsStillPairsTheEvents) {
    class Throwing : public llm_step::LlmPostProcessor {
    public:
        // The callback is dropped without being called and the exception must not leave the step:
        // the caller gets its own text back and the closing event is still sent.
        void postprocess_text(llm_step::LlmRequest, llm_step::LlmDone) override { throw std::runtime_error("boom"); }
    } llm;
    LlmCancel cancel;
    SeenEvents events;
    const auto out = llm_step::run_llm_step({llm, cancel, events}, dictation_with(auto_settings()), "text", "en");
    EXPECT_EQ(out.text, "text");
    EXPECT_EQ(events.seen().back(), kInactive);
}

TEST(LlmStep, ACancelThroughAnotherValueDoesNotStopTheStep) {
    FakeLlm llm;
    LlmCancel mine;
    LlmCancel other;
    SeenEvents events;
    auto started = llm.when_started(0);
    auto step = std::async(std::launch::async, [&] {
        return llm_step::run_llm_step({llm, mine, events}, dictation_with(auto_settings()), "Pre-LLM text.", "en");
    });
    started.get();

    // The command reports success even where nothing is registered, so its answer says nothing
    // about whether a step was stopped.
    EXPECT_EQ(other.cancel_postprocess(), (nlohmann::json{{"cancelled", true}}));
    EXPECT_FALSE(mine.cancel_requested());
    // Still needed after the other value's cancel: the step goes on waiting for this answer and
    // then uses it.
    llm.answer(0, llm_step::LlmResult("Improved text."));
    const auto out = step.get();
    EXPECT_EQ(out.text, "Improved text.");
    EXPECT_EQ(out.raw_text, std::optional<std::string>("Pre-LLM text."));
}

TEST(LlmCancel, CommandWithNothingRunningOnlySetsTheFlagUntilTheNextRegistration) {
    LlmCancel cancel;
    EXPECT_EQ(cancel.cancel_postprocess(), (nlohmann::json{{"cancelled", true}}));
    EXPECT_TRUE(cancel.cancel_requested());
    // Registering clears a flag left over from an earlier command, so a cancel that came with
    // nothing running does not stop the next step.
    auto registration = cancel.register_postprocess_task();
    EXPECT_FALSE(cancel.cancel_requested());
    EXPECT_FALSE(registration.cancel.completed());

    cancel.cancel_postprocess();
    EXPECT_TRUE(registration.cancel.completed());
    EXPECT_TRUE(cancel.cancel_requested());
    // Cancelling leaves the flag set; it is the clearing with the matching id that resets it.
    cancel.clear_postprocess_task(registration.id);
    EXPECT_FALSE(cancel.cancel_requested());
}

TEST(LlmCancel, EndOfAnOlderRegistrationLeavesTheNewerOneAlone) {
    LlmCancel cancel;
    auto older = cancel.register_postprocess_task();
    // There is one slot per LlmCancel, so a new registration cancels the one before it.
    auto newer = cancel.register_postprocess_task();
    EXPECT_TRUE(older.cancel.completed());
    // The id no longer matches the current registration, so this must change nothing. Emptying the
    // slot regardless would drop the newer sender, and a dropped sender counts as a cancel.
    cancel.clear_postprocess_task(older.id);
    EXPECT_FALSE(newer.cancel.completed());

    // The newer one is still the one a cancel command reaches.
    cancel.cancel_postprocess();
    EXPECT_TRUE(newer.cancel.completed());
    cancel.clear_postprocess_task(newer.id);
}

TEST(LlmCancel, ValuesShareNoFlagAndNoSlot) {
    LlmCancel first;
    LlmCancel second;
    auto on_first = first.register_postprocess_task();
    auto on_second = second.register_postprocess_task();
    // A registration on one value cancels nothing registered on another.
    EXPECT_FALSE(on_first.cancel.completed());

    // Reaches only what is registered on this value; the other one's registration and flag stay as
    // they were.
    second.cancel_postprocess();
    EXPECT_TRUE(on_second.cancel.completed());
    EXPECT_FALSE(on_first.cancel.completed());
    EXPECT_FALSE(first.cancel_requested());
    first.clear_postprocess_task(on_first.id);
}

TEST(CancelSignal, CompletesOnFireOrWhenTheSenderIsDropped) {
    {
        auto [sender, receiver] = make_cancel_signal();
        bool called = false;
        // Registering the callback must not run it yet; it captures a local by reference and is
        // called by fire within this block.
        receiver.on_complete([&] { called = true; });
        EXPECT_FALSE(receiver.completed());
        sender.fire();
        EXPECT_TRUE(called);
        sender.fire();  // a second fire does nothing
    }
    {
        // Kept as a pair, so that each half can be moved out and destroyed on its own.
        auto signal = make_cancel_signal();
        auto receiver = std::move(signal.second);
        { auto dropped = std::move(signal.first); }
        // A sender that goes away without firing also completes the signal, so a waiting receiver
        // is not left hanging.
        EXPECT_TRUE(receiver.completed());
        bool called = false;
        receiver.on_complete([&] { called = true; });  // already complete: runs at once
        EXPECT_TRUE(called);
    }
    {
        auto signal = make_cancel_signal();
        { auto gone = std::move(signal.second); }
        // The receiver was destroyed just above, so firing must cope with having no one to notify.
        signal.first.fire();  // nobody listens: nothing happens
    }
}

}  // namespace
}  // namespace brimvale::engine::llm_step
