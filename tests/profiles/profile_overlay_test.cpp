// Laying the applied profile over the settings for one dictation and taking
// it off again, on one overlay and on two.
#include "profiles_fixture.hpp"

#include "engine/profiles/profile_overlay.hpp"
#include "engine/profiles/profiles.hpp"
#include "support/log_capture.hpp"

namespace brimvale::testing {
namespace {

using engine::inference::EngineKind;
using namespace engine::profiles;

TEST_F(ProfilesTest, ApplyLaysTheProfileOverTheSettingsAndRestorePutsEverythingBack) {
    LogCapture logs;
    // An override that was there before the dictation (another owner's).
    set({{"profiles_enabled", true},
         {"profiles_active_id", "code"},
         {"llm_auto_postprocess", true},
         {"profiles_list",
          Json::array({Json{{"id", "code"},
                            {"name", "Code"},
                            {"enabled", true},
                            {"override_asr", true},
                            {"service", "gigaam"},
                            {"model", "gigaam-v3"}}})}});

    overlay->apply_for_recording();
    EXPECT_TRUE(overlay->active());
    EXPECT_EQ(settings_cache::get_str("service", "whisper-cpp"), "gigaam");
    EXPECT_EQ(settings_cache::get_str("gigaam_model", ""), "gigaam-v3");
    EXPECT_FALSE(settings_cache::get_bool("llm_auto_postprocess", true));
    EXPECT_EQ(engine::inference::active_engine(), EngineKind::GigaAM);
    EXPECT_EQ(payloads("bv:profile_changed"),
              (std::vector<Json>{{{"id", "code"}, {"name", "Code"}, {"source", "pinned"}}}));
    EXPECT_EQ(logs.count(log::Level::Info, "Profile 'Code' (pinned) applied for recording: service=gigaam, model=gigaam-v3"),
              1u);

    // A settings write during the start replaced an override; re-applying
    // puts the profile's value back.
    set({{"service", "whisper-cpp"}});
    overlay->reapply();
    EXPECT_EQ(settings_cache::get_str("service", ""), "gigaam");

    clear_events();
    overlay->restore();
    EXPECT_FALSE(overlay->active());
    EXPECT_TRUE(settings_cache::get("service") == std::nullopt);
    EXPECT_TRUE(settings_cache::get("gigaam_model") == std::nullopt);
    EXPECT_TRUE(settings_cache::get_bool("llm_auto_postprocess", false)) << "the earlier override comes back";
    EXPECT_EQ(engine::inference::active_engine(), EngineKind::Whisper);
    EXPECT_EQ(payloads("bv:profile_changed"), (std::vector<Json>{no_profile_payload()}));
    EXPECT_EQ(logs.count(log::Level::Info, "Profile 'Code' override restored to globals"), 1u);

    // An empty slot: nothing happens, nothing is emitted.
    clear_events();
    overlay->restore();
    overlay->reapply();
    EXPECT_TRUE(payloads("bv:profile_changed").empty());
    EXPECT_EQ(no_profile_payload(), (Json{{"id", nullptr}, {"name", nullptr}, {"source", "none"}}));
}

TEST_F(ProfilesTest, NothingIsAppliedWhileProfilesAreSwitchedOffOrNoneApplies) {
    const Json list = Json::array({profile("m", true, {"editor"})});
    for (const bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "enabled, no match" : "switched off");
        TearDown();
        SetUp();
        set({{"profiles_enabled", enabled}, {"profiles_list", list}});
        if (enabled) {
            ASSERT_TRUE(sim->windows->set_foreground(0));  // else the editor has the focus and matches
        }
        overlay->apply_for_recording();
        EXPECT_FALSE(overlay->active());
        EXPECT_TRUE(settings_cache::get("llm_auto_postprocess") == std::nullopt);
        EXPECT_TRUE(payloads("bv:profile_changed").empty());
    }
}

TEST_F(ProfilesTest, MatchedProfileAppliesForTheFocusedProgram) {
    set({{"profiles_enabled", true}, {"profiles_list", Json::array({profile("ed", true, {"EDITOR"})})}});
    overlay->apply_for_recording();  // the simulation's "Editor" window (/usr/bin/editor) has the focus
    EXPECT_EQ(payloads("bv:profile_changed"),
              (std::vector<Json>{{{"id", "ed"}, {"name", "P-ed"}, {"source", "matched"}}}));
    EXPECT_FALSE(settings_cache::get_bool("llm_auto_postprocess", true));
}

// A profile that chooses no recogniser must leave the recogniser in use as
// it is, when applied and when restored.
TEST_F(ProfilesTest, ProfileWithoutARecogniserLeavesTheActiveEngineAlone) {
    struct Case {
        const char* name;
        Json profile;
    };
    const std::vector<Case> cases = {
        {"override_asr off", Json{{"id", "a"}, {"enabled", true}, {"service", "gigaam"}}},
        {"empty service", Json{{"id", "a"}, {"enabled", true}, {"override_asr", true}, {"model", "m"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // The engine core chose Parakeet from settings a profile does not see.
        engine::inference::set_active_engine(EngineKind::Parakeet);
        set({{"profiles_enabled", true}, {"profiles_active_id", "a"}, {"profiles_list", Json::array({c.profile})}});
        overlay->apply_for_recording();
        ASSERT_TRUE(overlay->active());
        EXPECT_EQ(engine::inference::active_engine(), EngineKind::Parakeet);
        EXPECT_TRUE(settings_cache::get("service") == std::nullopt);
        overlay->restore();
        EXPECT_EQ(engine::inference::active_engine(), EngineKind::Parakeet);
    }
}

TEST_F(ProfilesTest, ASecondApplyDropsTheFirstRecordWithoutRestoringIt) {
    set({{"profiles_enabled", true},
         {"profiles_active_id", "a"},
         {"profiles_list", Json::array({Json{{"id", "a"}, {"enabled", true}, {"llm", Json{{"translate_target", "fr"}}}}})}});
    overlay->apply_for_recording();
    overlay->apply_for_recording();
    overlay->restore();
    // The second record replaced the first's values with themselves, so its
    // restore puts the first profile's overrides back (they are the "before").
    EXPECT_EQ(settings_cache::get_str("translate_target_language", ""), "fr");
    EXPECT_EQ(payloads("bv:profile_changed").size(), 3u);
}

// Two overlays share nothing: a dictation begun on one neither puts back nor
// takes over what a dictation on the other laid, and each handle ends only
// its own overlay's profile.
TEST_F(ProfilesTest, ADictationOnOneOverlayLeavesAnotherOverlaysProfileAlone) {
    set({{"profiles_enabled", true},
         {"profiles_active_id", "a"},
         {"profiles_list", Json::array({Json{{"id", "a"}, {"name", "A"}, {"enabled", true}}})}});
    ProfileOverlay other;
    auto mine = overlay->begin_for_dictation();
    ASSERT_TRUE(mine);
    auto theirs = other.begin_for_dictation();
    ASSERT_TRUE(theirs);
    EXPECT_TRUE(overlay->active()) << "the other overlay's start put this one's profile back";
    EXPECT_TRUE(other.active());
    EXPECT_EQ(payloads("bv:profile_changed").size(), 2u) << "applied twice, restored never";

    theirs.reset();
    EXPECT_FALSE(other.active());
    EXPECT_TRUE(overlay->active()) << "the other dictation's end took this one's profile";
    other.restore();
    other.reapply();
    EXPECT_TRUE(overlay->active());
    EXPECT_EQ(payloads("bv:profile_changed").size(), 3u);

    mine.reset();
    EXPECT_FALSE(overlay->active());
    EXPECT_TRUE(settings_cache::get("llm_auto_postprocess") == std::nullopt);
    EXPECT_EQ(payloads("bv:profile_changed").back(), no_profile_payload());
}

// A dictation's handle may be let go after its overlay is gone (a task
// still ending it): the settings still come back.
TEST_F(ProfilesTest, AHandleReleasedAfterItsOverlayStillPutsTheSettingsBack) {
    set({{"profiles_enabled", true},
         {"profiles_active_id", "a"},
         {"profiles_list", Json::array({Json{{"id", "a"}, {"name", "A"}, {"enabled", true}}})}});
    auto handle = overlay->begin_for_dictation();
    ASSERT_TRUE(handle);
    ASSERT_FALSE(settings_cache::get_bool("llm_auto_postprocess", true));
    overlay.reset();
    handle.reset();
    EXPECT_TRUE(settings_cache::get("llm_auto_postprocess") == std::nullopt);
    EXPECT_EQ(payloads("bv:profile_changed").back(), no_profile_payload());
}

}  // namespace
}  // namespace brimvale::testing
