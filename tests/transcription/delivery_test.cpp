// Delivery of a dictation: the silence rule, failures, voice commands, the
// completed payload, the insertion decision and the last transcript.

#include "transcription/pipeline_fixture.hpp"

#include "hotkeys/hotkey_state.hpp"
#include "support/recorded_events.hpp"
#include "support/recorder_fakes.hpp"

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

namespace brimvale::engine::transcription::test {
namespace {

using delivery::DeliveryKind;
using delivery::deliver;
using brimvale::testing::LogCapture;

// Opens the fixture's typing-held answer to the tests that call insertion_request_for directly, so
// they pass it the same value the wired services would give.
class DeliveryTest : public PipelineFixture {
protected:
    // What the wired delivery answers for "typing held" now.
    bool typing_held() const { return services_.delivery.typing_held(); }
};

// A result counts as silence when several conditions hold together: a service whose probability is
// used (whisper-cpp or openai here), a single segment, a numeric no_speech_prob above 0.85 and at
// most six words. Apart from the silent rows, each row breaks one condition and must be delivered.
TEST_F(DeliveryTest, SilenceRuleTable) {
    struct Case {
        std::string name;
        std::string service;
        // Kept as raw Json so that a row can carry a malformed probability, such as the string
        // "0.9".
        Json segments;
        std::string text;
        DeliveryKind expected;
    };
    auto seg = [](Json p) { return Json{{"text", "x"}, {"start", 0.0}, {"end", 1.0}, {"no_speech_prob", p}}; };
    // The limits are tested from both sides: 0.85 is delivered and 0.851 is silence, so the
    // comparison is strict; six words are silence and seven are delivered.
    const std::vector<Case> cases = {
        {"whisper 0.9, two words", "whisper-cpp", Json::array({seg(0.9)}), "thank you", DeliveryKind::Silence},
        {"exactly 0.85 is speech", "whisper-cpp", Json::array({seg(0.85)}), "thank you", DeliveryKind::Delivered},
        {"0.851 is silence", "whisper-cpp", Json::array({seg(0.851)}), "thank you", DeliveryKind::Silence},
        {"openai reports it too", "openai", Json::array({seg(0.9)}), "thank you", DeliveryKind::Silence},
        {"parakeet has no probability", "parakeet", Json::array({seg(0.99)}), "thank you", DeliveryKind::Delivered},
        {"seven words go on", "whisper-cpp", Json::array({seg(0.9)}), "one two three four five six seven",
         DeliveryKind::Delivered},
        {"six words are silence", "whisper-cpp", Json::array({seg(0.9)}), "one two three four five six",
         DeliveryKind::Silence},
        {"two segments go on", "whisper-cpp", Json::array({seg(0.9), seg(0.9)}), "thank you",
         DeliveryKind::Delivered},
        {"a string is no probability", "whisper-cpp", Json::array({seg("0.9")}), "thank you",
         DeliveryKind::Delivered},
        {"only the first segment counts", "whisper-cpp", Json::array({seg(0.1)}), "thank you",
         DeliveryKind::Delivered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set({{"service", c.service}});
        // Stored anew for each row, so the check at the end of the loop speaks about this delivery
        // and not an earlier one.
        keep_retry_audio();
        // Events pile up over the rows, so each row compares against the count before its own
        // delivery.
        const auto before = events("bv:transcription_completed").size();
        const auto outcome =
            deliver(services_.delivery_context(), brimvale::testing::dictation_now(),
                                  recognition_result::TranscriptionResult{c.text, c.segments, "en"}, "Transcription", 1.0f);
        EXPECT_EQ(outcome.kind, c.expected);
        const auto completed = events("bv:transcription_completed");
        // Silence is announced through the same event as a delivered text, exactly once per
        // delivery; a listener tells them apart by the cancelled key.
        ASSERT_EQ(completed.size(), before + 1);
        if (c.expected == DeliveryKind::Silence) {
            // The whole payload is compared, so a silent result must not carry extra keys such as
            // the language, the segments or the rejected text.
            EXPECT_EQ(completed.back().payload, (Json{{"text", ""}, {"cancelled", true}, {"reason", "silence"}}));
        } else {
            EXPECT_FALSE(completed.back().payload.contains("cancelled"));
        }
        EXPECT_TRUE(audio::recorder().retry_audio().has_value()) << "the kept audio is the dictation owner's to drop";
    }
}

// The probability 0.9 must be printed as 0.90, and "thank you" is counted as 2 words.
TEST_F(DeliveryTest, SilenceLogLinePrintsTwoDecimalsAndTheLimit) {
    LogCapture logs;
    set({{"service", "whisper-cpp"}});
    deliver(services_.delivery_context(), brimvale::testing::dictation_now(), whisper_result("thank you", 0.9),
                          "Transcription", 1.0f);
    EXPECT_EQ(logs.count(log::Level::Info, "Transcription rejected as silence (no_speech_prob=0.90 > 0.85, 2 words)"),
              1u);
    // The rejected words must not become the last transcript, which is still unset here.
    EXPECT_EQ(services_.last_transcript.get(), std::nullopt);
}

// A failed recognition ends in one error event and one warning, with no completed event and no
// insertion. The retry audio has to survive it, since that is what another attempt would work
// from.
TEST_F(DeliveryTest, RecognitionErrorIsReportedAndKeepsTheRetryAudio) {
    LogCapture logs;
    keep_retry_audio();
    const auto outcome =
        deliver(services_.delivery_context(), brimvale::testing::dictation_now(std::int64_t{5}),
                              tl::unexpected(AppError::transcription("boom")), "Retry transcription", 2.0f);
    EXPECT_EQ(outcome.kind, DeliveryKind::Failed);
    ASSERT_EQ(events("bv:transcription_error").size(), 1u);
    // The event carries the error's display text, prefix included, and not the bare "boom".
    EXPECT_EQ(events("bv:transcription_error")[0].payload, (Json{{"error", "Transcription error: boom"}, {"code", "internal"}}));
    EXPECT_TRUE(events("bv:transcription_completed").empty());
    // The label passed to deliver opens the log line, so a retry can be told from a first attempt.
    EXPECT_EQ(logs.count(log::Level::Warn, "Retry transcription failed: Transcription error: boom"), 1u);
    EXPECT_TRUE(audio::recorder().retry_audio().has_value());
    EXPECT_TRUE(insertions().empty());
}

TEST_F(DeliveryTest, DeliveredTextIsAnnouncedRecordedAndInsertedButNeverLoggedAtInfo) {
    LogCapture logs;
    keep_retry_audio();
    set({{"insert_method", "clipboard"}});
    // The word "diagnosis" is searched for in the log at the end. It stands inside the sentence,
    // so capitalising the first letter leaves it unchanged and the search stays valid.
    const std::string secret = "my secret diagnosis is fine";
    const auto result = whisper_result(secret);
    const auto outcome =
        deliver(services_.delivery_context(), brimvale::testing::dictation_now(std::int64_t{42}), result, "Transcription", 1.5f);

    ASSERT_EQ(outcome.kind, DeliveryKind::Delivered);
    EXPECT_EQ(outcome.text, "My secret diagnosis is fine");  // capitalised
    // Capitalising alone does not count as a change that calls for a separate raw text.
    EXPECT_FALSE(outcome.raw_text.has_value());
    const auto completed = events("bv:transcription_completed");
    ASSERT_EQ(completed.size(), 1u);
    // The duration 1.5 is exact in both float and double, so the comparison with the payload needs
    // no tolerance. The target handle 42 is the one given to dictation_now.
    EXPECT_EQ(completed[0].payload, (Json{{"text", "My secret diagnosis is fine"},
                                          {"language", "en"},
                                          {"duration", 1.5},
                                          {"segments", result.segments},
                                          {"auto_insert", true},
                                          {"target_hwnd", 42}}));
    EXPECT_EQ(services_.last_transcript.get(), "My secret diagnosis is fine");
    EXPECT_TRUE(audio::recorder().retry_audio().has_value()) << "the kept audio is the dictation owner's to drop";
    // The log gives the length in place of the text: 2 + 6 + 9 + 2 + 4 letters and 4 spaces make
    // 27.
    EXPECT_EQ(logs.count(log::Level::Info, "Transcription complete: 27 chars"), 1u);

    // The insertion may finish after deliver has returned, so it is waited for before its fields
    // are read.
    ASSERT_TRUE(eventually([&] { return insertions().size() == 1; }));
    EXPECT_EQ(insertions()[0].text, "My secret diagnosis is fine");
    EXPECT_EQ(insertions()[0].insert_method, "clipboard");
    EXPECT_EQ(insertions()[0].target_hwnd, std::optional<std::int64_t>(42));
    EXPECT_FALSE(insertions()[0].partial);

    // Goes through all captured records at Info and above, so a new log line that quotes the text
    // at those levels fails here too. Lower levels are left out of the check.
    for (const auto& r : logs.records()) {
        if (r.level >= log::Level::Info) {
            EXPECT_EQ(r.message.find("diagnosis"), std::string::npos) << r.message;
        }
    }
}

// Delivery sends its events to the sink its context hands it, and nothing to
// the process's shell: a recognised text, a recognition error and a voice
// command each leave their one event there.
TEST_F(DeliveryTest, EventsGoToTheSinkOfTheContext) {
    struct Case {
        std::string name;
        AppResult<recognition_result::TranscriptionResult> result;
        std::string event;
        // A subset of the expected payload: the keys named here are compared and others may be
        // present.
        Json payload_part;
    };
    const std::vector<Case> cases = {
        {"delivered", whisper_result("hello there"), "bv:transcription_completed", {{"text", "Hello there"}}},
        {"failed", tl::unexpected(AppError::transcription("recogniser gone")), "bv:transcription_error",
         {{"error", AppError::transcription("recogniser gone").display()}}},
        {"spoken silence", whisper_result("thank you", 0.95), "bv:transcription_completed",
         {{"cancelled", true}, {"reason", "silence"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keep_retry_audio();
        // Counted before the delivery so that the check at the end can show the shell's list did
        // not grow.
        const auto shell_before = event_names().size();
        brimvale::test::RecordedEvents sink;
        delivery::DeliveryContext context = services_.delivery_context();
        // The same services as the fixture's context with the last member replaced, so the event
        // sink is the one thing that differs from a normal delivery.
        delivery::DeliveryContext own{context.modules,    context.platform,        context.hotkeys,
                                       context.llm_cancel, context.last_transcript, sink};
        (void)deliver(own, brimvale::testing::dictation_now(), c.result, "Transcription", 1.0f);

        const auto seen = sink.all();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].name, c.event);
        for (const auto& [key, value] : c.payload_part.items()) {
            // A missing key reads as null here, which differs from the expected values, so an
            // absent key fails the check instead of passing unnoticed.
            EXPECT_EQ(seen[0].payload.value(key, Json()), value) << key;
        }
        EXPECT_EQ(event_names().size(), shell_before) << "nothing reaches the shell past the context's sink";
    }
}

// JSON has no number for NaN, so the duration has to become null, and a dictation without a target
// gives a null handle. Both keys stay in the payload.
TEST_F(DeliveryTest, NonFiniteDurationAndNoTargetAreNull) {
    deliver(services_.delivery_context(), brimvale::testing::dictation_now(), whisper_result("hello"),
                          "Re-transcription", std::numeric_limits<float>::quiet_NaN());
    const auto completed = events("bv:transcription_completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_TRUE(completed[0].payload["duration"].is_null());
    EXPECT_TRUE(completed[0].payload["target_hwnd"].is_null());
}

// Empty text is not silence by itself: without a usable probability it goes through as Delivered,
// with its completed event, and even replaces the last transcript with an empty string. What it
// does not lead to is an insertion.
TEST_F(DeliveryTest, EmptyTextWithoutProbabilityIsDeliveredButNotInserted) {
    set({{"service", "parakeet"}});
    const auto outcome =
        deliver(services_.delivery_context(), brimvale::testing::dictation_now(std::int64_t{3}),
                              recognition_result::TranscriptionResult{"", Json::array(), ""}, "Transcription", 1.0f);
    EXPECT_EQ(outcome.kind, DeliveryKind::Delivered);
    EXPECT_EQ(outcome.text, "");
    EXPECT_EQ(services_.last_transcript.get(), "");
    EXPECT_EQ(events("bv:transcription_completed")[0].payload["text"], "");
    // Asks the decision function directly, so no waiting is needed to show that nothing would be
    // typed.
    EXPECT_FALSE(delivery::insertion_request_for(outcome.text, SettingsSnapshot::current(), typing_held()).has_value());
}

TEST_F(DeliveryTest, InsertionDecisionTable) {
    struct Case {
        std::string name;
        // Changes the one setting or flag the row is about, starting from the state the loop has
        // just reset.
        std::function<void()> arrange;
        std::string text;
        bool inserts;
    };
    // "setting missing" changes nothing after the reset, which pins the default: without an
    // auto_insert value the text is inserted.
    const std::vector<Case> cases = {
        {"plain", [] {}, "hi", true},
        {"wizard active", [] { settings_cache::set_wizard_active(true); }, "hi", false},
        {"automated run", [] { settings_cache::set_e2e_mode(true); }, "hi", false},
        {"setting false", [] { set({{"auto_insert", false}}); }, "hi", false},
        {"setting missing", [] {}, "hi", true},
        {"empty text", [] {}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset and both flags must come before arrange, otherwise they would undo what the
        // row sets up, and a flag from one row would reach the next.
        settings_cache::reset_for_testing();
        settings_cache::set_wizard_active(false);
        settings_cache::set_e2e_mode(false);
        c.arrange();
        EXPECT_EQ(delivery::insertion_request_for(c.text, SettingsSnapshot::current(), typing_held()).has_value(), c.inserts);
    }
    // The deliveries below expect real insertions, which either flag would suppress.
    settings_cache::set_wizard_active(false);
    settings_cache::set_e2e_mode(false);

    const auto request = delivery::insertion_request_for("a", SettingsSnapshot::current(), typing_held());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text, "a");
    // A finished dictation is requested as final text, not as a partial one.
    EXPECT_FALSE(request->is_partial);

    // The target handed to the insertion is the dictation's, a negative handle
    // included; none stays none.
    for (const std::optional<std::int64_t> target : {std::optional<std::int64_t>(-4), std::optional<std::int64_t>()}) {
        const auto before = insertions().size();
        (void)deliver(services_.delivery_context(), brimvale::testing::dictation_now(target), whisper_result("a"),
                      "Transcription", 1.0f);
        // Each insertion is awaited before the next delivery starts, so back() below belongs to
        // this target and not to the previous one.
        ASSERT_TRUE(eventually([&] { return insertions().size() == before + 1; }));
        EXPECT_EQ(insertions().back().target_hwnd, target);
    }
}

TEST_F(DeliveryTest, DefaultInsertionTypesIntoTheTargetWindow) {
    // Puts in delivery services that type into the simulated windows, so the result can be read
    // back with typed().
    services_.delivery = brimvale::testing::neutral_delivery_services(services_.platform, services_.insertion_tracker,
                                                                      services_.hotkeys);
    const auto target = sim_->windows->add_window("Notes", "editor");
    const auto other = sim_->windows->add_window("Other", "other");
    // Another window holds the foreground, so text that simply went to the focused window would
    // land in the wrong place and fail both checks below.
    ASSERT_TRUE(sim_->windows->set_foreground(other));
    deliver(services_.delivery_context(), brimvale::testing::dictation_now(static_cast<std::int64_t>(target)),
                          whisper_result("hello there"), "Transcription", 1.0f);
    ASSERT_TRUE(eventually([&] { return sim_->windows->typed(target) == "Hello there"; }));
    EXPECT_EQ(sim_->windows->typed(other), "");
}

// The insertion works on the platform of the services it is handed, not on
// whichever is installed, and a failed final text plays the services' cue.
TEST_F(DeliveryTest, InsertionUsesTheServicesPlatformAndErrorCue) {
    // The cue may be called from a different thread than the test's, so the list is written and
    // read under this lock.
    std::mutex lock;
    std::vector<std::pair<std::string, std::uint64_t>> cues;
    services_.delivery = brimvale::testing::neutral_delivery_services(services_.platform, services_.insertion_tracker,
                                                                      services_.hotkeys);
    // Set after the neutral services, which would otherwise overwrite this inserter and its cue.
    services_.delivery.insertion = brimvale::testing::typing_inserter(
        services_.platform, services_.insertion_tracker, services_.hotkeys,
        [&](const std::string& sound, std::uint64_t volume, const std::string&) {
            std::lock_guard hold(lock);
            cues.emplace_back(sound, volume);
        });
    // A second simulated platform is installed for the process while the services keep the first.
    // Anything that reached for the installed one would leave traces in its input events or
    // clipboard, and both are checked to be empty.
    std::shared_ptr<platform::sim::SimPlatform> installed;
    platform::install_platform(quiet_sim_platform(installed));
    const auto target = sim_->windows->add_window("Notes", "editor");
    ASSERT_TRUE(sim_->windows->set_foreground(target));

    deliver(services_.delivery_context(), brimvale::testing::dictation_now(static_cast<std::int64_t>(target)),
                          whisper_result("hello there"), "Transcription", 1.0f);
    // The event marks the end of the insertion, so the window's text and the other platform's
    // input are read after the typing is over.
    ASSERT_TRUE(eventually([&] { return events("text:inserted").size() == 1; }));
    EXPECT_EQ(sim_->windows->typed(target), "Hello there");
    EXPECT_TRUE(installed->input->events().empty());

    set({{"audio_feedback_error_enabled", true}, {"audio_feedback_volume", 250},
         {"audio_feedback_error_sound", "oops.wav"}});
    // The target is not in the foreground and refuses the focus, so the second text cannot be
    // typed there. That is the failure that must lead to the cue.
    ASSERT_TRUE(sim_->windows->set_foreground(sim_->windows->add_window("Browser", "firefox")));
    ASSERT_TRUE(sim_->windows->set_refuses_focus(target, true));
    deliver(services_.delivery_context(), brimvale::testing::dictation_now(static_cast<std::int64_t>(target)),
                          whisper_result("lost text"), "Transcription", 1.0f);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard hold(lock);
        return !cues.empty();
    }));
    // The text that could not be typed is left on the clipboard of the services' platform,
    // capitalised like any delivered text, so it is not lost.
    EXPECT_EQ(sim_->clipboard->current_text(), "Lost text");
    EXPECT_FALSE(installed->clipboard->current_text());
    std::lock_guard hold(lock);
    // The volume setting of 250 arrives as 100, the upper bound. The list holds a single entry, so
    // the first, successful insertion played no error cue.
    EXPECT_EQ(cues, (std::vector<std::pair<std::string, std::uint64_t>>{{"oops.wav", 100}}));
}

// Claims whatever text it is given, so the outcome of a test depends on whether delivery asks the
// matcher at all. It keeps the text it saw and counts how often the command ran.
class ConsumingMatcher final : public voice_commands::VoiceCommandMatcher {
public:
    voice_commands::VoiceCommandMatch match(std::string_view text, std::string_view, const SettingsSnapshot&) override {
        seen = std::string(text);
        voice_commands::VoiceCommandMatch m;
        m.kind = voice_commands::VoiceCommandMatchKind::Matched;
        // Captures this, so the matcher has to outlive the match it returns; the tests hold it in
        // a shared_ptr. The plain counter is read straight after deliver, which relies on the
        // command having run by then.
        m.execute = [this](const std::optional<std::string>&, std::chrono::steady_clock::time_point) { ++executed; };
        return m;
    }
    void write_audit(const voice_commands::audit_log::VoiceAuditEvent&) override {}
    std::string seen;
    int executed = 0;
};

TEST_F(DeliveryTest, VoiceCommandConsumesTheDictation) {
    LogCapture logs;
    auto matcher = std::make_shared<ConsumingMatcher>();
    services_.delivery.voice_commands = matcher;
    // The dictation below has no target of its own, so the voice-command gate looks at this
    // window.
    services_.hotkeys.set_last_target_hwnd(static_cast<std::int64_t>(sim_->windows->add_window("Editor", "editor")));
    set({{"voice_commands_enabled", true}});
    // Gives the last transcript a known value, so the check below can show that a consumed
    // dictation leaves it alone.
    services_.last_transcript.record("earlier");
    keep_retry_audio();

    const auto outcome = deliver(services_.delivery_context(), brimvale::testing::dictation_now(),
                                               whisper_result("computer open mail"), "Transcription", 1.0f);
    EXPECT_EQ(outcome.kind, DeliveryKind::Consumed);
    // The matcher gets the words as recognised, without the capital letter that delivered text
    // receives.
    EXPECT_EQ(matcher->seen, "computer open mail");
    EXPECT_EQ(matcher->executed, 1);
    // A command uses the same cancelled payload as silence with a different reason, and the spoken
    // words are not in it.
    EXPECT_EQ(events("bv:transcription_completed")[0].payload,
              (Json{{"text", ""}, {"cancelled", true}, {"reason", "voice_command"}}));
    EXPECT_EQ(logs.count(log::Level::Info, "Transcription short-circuited by voice command"), 1u);
    EXPECT_EQ(services_.last_transcript.get(), "earlier");
    EXPECT_TRUE(audio::recorder().retry_audio().has_value()) << "the kept audio is the dictation owner's to drop";
}

// The voice-command gate judges the window the dictation was started for,
// even when a newer dictation has moved the last target window meanwhile;
// only a dictation without a target falls back to the last target.
TEST_F(DeliveryTest, VoiceCommandGateReadsTheDictationsOwnTargetWindow) {
    set({{"voice_commands_enabled", true}, {"voice_commands_window_blacklist", Json::array({"game"})}});
    const auto game = static_cast<std::int64_t>(sim_->windows->add_window("Game", "game"));
    const auto editor = static_cast<std::int64_t>(sim_->windows->add_window("Editor", "editor"));
    struct Case {
        std::string name;
        std::optional<std::int64_t> target;
        std::int64_t last_target;
        DeliveryKind expected;
    };
    // In the first two rows the target and the last target disagree, so reading the wrong one
    // flips the result. In the third there is no target, the last target is the blacklisted game
    // window, and the text is delivered as ordinary dictation.
    const std::vector<Case> cases = {
        {"blacklisted target, last target elsewhere", game, editor, DeliveryKind::Delivered},
        {"target allowed, last target blacklisted", editor, game, DeliveryKind::Consumed},
        {"no target: the last target", std::nullopt, game, DeliveryKind::Delivered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh matcher for each row starts its counter at zero, so the expected count is 1 or 0
        // and not a running total.
        auto matcher = std::make_shared<ConsumingMatcher>();
        services_.delivery.voice_commands = matcher;
        services_.hotkeys.set_last_target_hwnd(c.last_target);
        const auto outcome = deliver(services_.delivery_context(), brimvale::testing::dictation_now(c.target),
                                                   whisper_result("computer open mail"), "Transcription", 1.0f);
        EXPECT_EQ(outcome.kind, c.expected);
        EXPECT_EQ(matcher->executed, c.expected == DeliveryKind::Consumed ? 1 : 0);
    }
    services_.hotkeys.set_last_target_hwnd(0);
}

// The second argument is a clock reading that orders the writers, so a dictation that finishes
// late cannot replace a newer one.
TEST(LastTranscript, LaterClockReadingWinsAndEqualReadingsTakeTheLaterWriter) {
    delivery::LastTranscript last;
    EXPECT_EQ(last.get(), std::nullopt);
    last.record("first", 100);
    // 50 is behind the stored 100, so this call changes nothing.
    last.record("older clock", 50);
    EXPECT_EQ(last.get(), "first");
    // Equal to the stored reading: the later call wins, so a record is dropped when its reading is
    // smaller, not when it is the same.
    last.record("same clock", 100);
    EXPECT_EQ(last.get(), "same clock");
}

}  // namespace
}  // namespace brimvale::engine::transcription::test
