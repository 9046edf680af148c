// Reading profiles, choosing the one that applies, and the overrides it
// stands for.
#include "profiles_fixture.hpp"

#include "engine/profiles/profiles.hpp"
#include "platform/compositor_windows.hpp"
#include "platform/sim/sim_toplevels.hpp"

#include <optional>

namespace brimvale::testing {
namespace {

using namespace engine::profiles;

// The JSON goes straight to parse_profiles, so no settings or simulated desktop are needed. Of the
// six elements only "a" and "b" survive: one that is no object, or whose id is missing, empty or
// not a string, is dropped whole. A field of the wrong type costs only that field.
TEST(ProfileRecord, WrongTypesTakeTheDefaultsAndBadElementsAreSkipped) {
    const Json list = Json::array({
        "not an object",
        Json{{"name", "no id"}},
        Json{{"id", ""}, {"enabled", true}},
        Json{{"id", 7}, {"enabled", true}},
        Json{{"id", "a"}, {"name", 3}, {"enabled", "yes"}, {"match_exes", Json::array({"GIMP", 4, "Code.Bin"})},
             {"override_asr", 1}, {"service", false}, {"transcribe_language", nullptr},
             {"llm", Json{{"enabled", true}, {"mode", 5}, {"translate_target", "de"}}}, {"extra", "kept on disk"}},
        Json{{"id", "b"}, {"llm", "not an object"}},
    });
    const auto profiles = parse_profiles(list);
    // Must stop the test on a mismatch, since the lines below index both profiles.
    ASSERT_EQ(profiles.size(), 2u);
    const Profile& a = profiles[0];
    EXPECT_EQ(a.id, "a");
    EXPECT_EQ(a.name, "");
    EXPECT_FALSE(a.enabled);
    // The 4 is left out and the remaining names are lowercased in their order: "GIMP" becomes
    // "gimp" and "Code.Bin" becomes "code.bin".
    EXPECT_EQ(a.match_exes, (std::vector<std::string>{"gimp", "code.bin"}));
    // The number 1 does not count as true, just as the text "yes" does not for enabled above.
    EXPECT_FALSE(a.override_asr);
    EXPECT_EQ(a.service, "");
    // A null that is present gives the same default as a value of the wrong type.
    EXPECT_EQ(a.transcribe_language, "auto");
    EXPECT_TRUE(a.llm.enabled);
    // The bad mode falls back alone; the enabled flag and the target in the same llm object keep
    // their given values.
    EXPECT_EQ(a.llm.mode, "improve");
    EXPECT_EQ(a.llm.translate_target, "de");
    EXPECT_EQ(profiles[1].id, "b");
    EXPECT_FALSE(profiles[1].llm.enabled);

    // A single profile object is not taken as a list of one, even with a valid id.
    EXPECT_TRUE(parse_profiles(Json{{"id", "x"}}).empty());  // not an array
    EXPECT_TRUE(parse_profiles(nullptr).empty());
}

// Each row gives a profile list, a pinned id and a focused program, and names the profile that
// must win. A usable pin comes first, then the first enabled profile whose entries name the
// program; a disabled profile is reachable by neither way.
TEST_F(ProfilesTest, EffectiveProfileTable) {
    struct Case {
        const char* name;
        Json list;
        std::string pinned;
        std::optional<std::string> foreground;  // exe path of the focused program; nothing: no focus
        std::optional<std::string> want_id;
        // Compared only when a profile is expected, so rows without one leave it empty.
        std::string want_source;
    };
    // The program is compared by its lowercased file name alone: "/opt/GIMP" becomes "gimp" and
    // meets that entry, while "/opt/apps/notepad.exe" keeps its extension and does not meet
    // "notepad". An entry that is itself a path can therefore never match. Pins are not folded, so
    // "p" does not find "P".
    const std::vector<Case> cases = {
        {"pin wins over a match", Json::array({profile("m", true, {"gimp"}), profile("p", true, {})}), "p",
         "/usr/bin/gimp", "p", "pinned"},
        {"disabled pin falls through to the match", Json::array({profile("p", false, {}), profile("m", true, {"gimp"})}),
         "p", "/usr/bin/gimp", "m", "matched"},
        {"disabled pin and no match", Json::array({profile("p", false, {"gimp"})}), "p", "/usr/bin/gimp",
         std::nullopt, ""},
        {"unknown pin falls through", Json::array({profile("m", true, {"gimp"})}), "gone", "/usr/bin/gimp", "m",
         "matched"},
        {"pin compares byte for byte", Json::array({profile("P", true, {})}), "p", std::nullopt, std::nullopt, ""},
        {"capital entry matches", Json::array({profile("m", true, {"Firefox-ESR"})}), "", "/usr/lib/firefox-esr",
         "m", "matched"},
        {"capital file name matches", Json::array({profile("m", true, {"gimp"})}), "", "/opt/GIMP", "m", "matched"},
        {"entry without the extension does not match", Json::array({profile("m", true, {"notepad"})}), "",
         "/opt/apps/notepad.exe", std::nullopt, ""},
        {"no path comparison", Json::array({profile("m", true, {"/usr/bin/gimp"})}), "", "/usr/bin/gimp",
         std::nullopt, ""},
        {"earlier of two matches", Json::array({profile("one", true, {"gimp"}), profile("two", true, {"gimp"})}), "",
         "/usr/bin/gimp", "one", "matched"},
        {"disabled match is passed over", Json::array({profile("off", false, {"gimp"}), profile("on", true, {"gimp"})}),
         "", "/usr/bin/gimp", "on", "matched"},
        {"no focused program", Json::array({profile("m", true, {"gimp"})}), "", std::nullopt, std::nullopt, ""},
        {"not an array", Json{{"id", "m"}, {"enabled", true}}, "m", std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture has already been set up once for the whole test, so each row takes that down
        // and builds it again. Otherwise settings, programs and windows of the previous row would
        // still be there.
        TearDown();
        SetUp();
        set({{"profiles_list", c.list}, {"profiles_active_id", c.pinned}});
        if (c.foreground) {
            focus_program(*c.foreground);
        } else {
            // A new simulation starts with its editor window focused, so having no focused program
            // must be asked for.
            ASSERT_TRUE(sim->windows->set_foreground(0));
        }
        const auto effective = resolve_effective_profile();
        // Both sides are checked for presence first, so want_id is only dereferenced below when it
        // holds a value.
        ASSERT_EQ(effective.has_value(), c.want_id.has_value());
        if (effective) {
            EXPECT_EQ(effective->profile.id, *c.want_id);
            EXPECT_EQ(source_name(effective->source), c.want_source);
        }
    }
}

// The program's name comes from the path of its image. Without that path there is no name to
// compare, and the profile stays unmatched.
TEST_F(ProfilesTest, ForegroundProgramWithoutAReadableImageMatchesNothing) {
    set({{"profiles_list", Json::array({profile("m", true, {"secret"})})}});
    // The process carries the very name in the profile's list, which shows that the process name
    // is no substitute for the image path.
    const auto pid = sim->processes->start_process("secret", std::nullopt);
    ASSERT_TRUE(sim->windows->set_foreground(sim->windows->add_window("Secret", "secret", pid)));
    EXPECT_EQ(foreground_exe_name(), std::nullopt);
    EXPECT_FALSE(resolve_effective_profile());

    // A window that names no process.
    ASSERT_TRUE(sim->windows->set_foreground(sim->windows->add_window("Orphan", "orphan")));
    EXPECT_EQ(foreground_exe_name(), std::nullopt);
}

// Swaps a combined window system into the installed platform, so that the lookup sees compositor
// windows as well as the simulated X11 ones.
TEST_F(ProfilesTest, AFocusedNativeWaylandWindowMatchesByItsProcess) {
    // A Wayland session: the simulated X11 windows plus the compositor's list.
    auto& current = platform::current_platform();
    // Kept so that the last line can put the plain window system back. The platform is held by
    // reference, so the swap below takes effect for the code under test too.
    const auto x11 = current.windows;
    auto compositor = std::make_shared<platform::sim::SimToplevels>();
    current.windows = std::make_shared<platform::CompositorWindowSystem>(x11, compositor);
    // With no X11 window focused, the answer can only come from the compositor's list.
    ASSERT_TRUE(sim->windows->set_foreground(0));
    set({{"profiles_list", Json::array({profile("term", true, {"foot"})})}});

    const auto pid = sim->processes->start_process("foot", fs::path("/usr/bin/foot"));
    compositor->set_activated(compositor->open("foot", "~", pid));
    EXPECT_EQ(foreground_exe_name(), "foot");
    const auto effective = resolve_effective_profile();
    ASSERT_TRUE(effective);
    EXPECT_EQ(effective->profile.id, "term");

    // A native window whose process nobody tells matches nothing.
    compositor->set_activated(compositor->open("foot", "other"));
    // The window is opened with the same "foot" as before but without a pid. That text equals the
    // profile's entry and still gives no match, so only the process counts.
    EXPECT_FALSE(resolve_effective_profile());
    current.windows = x11;
}

// The overrides are compared as a list of pairs, so their order counts as well as their keys and
// values. A disabled LLM writes llm_auto_postprocess as false; an enabled one writes llm_mode
// instead and leaves that switch out.
TEST(ProfileOverrides, ListTable) {
    struct Case {
        const char* name;
        Json profile;
        std::vector<std::pair<std::string, Json>> want;
    };
    // The service decides the engine and, for some services, a second model key: "parakeet" gives
    // the engine "larkspeech" and repeats the model under parakeet_model, while "openai" gives
    // "whisper-cpp" and only model_size. Without a model neither model key is written.
    const std::vector<Case> cases = {
        {"nothing chosen: only the LLM switch", Json{{"id", "a"}}, {{"llm_auto_postprocess", false}}},
        {"translate none clears the target", Json{{"id", "a"}, {"llm", Json{{"translate_target", "none"}}}},
         {{"llm_auto_postprocess", false}, {"translate_target_language", ""}}},
        {"cloud service: no per-engine model key",
         Json{{"id", "a"}, {"override_asr", true}, {"service", "openai"}, {"model", "whisper-1"}},
         {{"service", "openai"},
          {"engine", "whisper-cpp"},
          {"model_size", "whisper-1"},
          {"transcribe_language", "auto"},
          {"llm_auto_postprocess", false}}},
        {"gigaam with LLM mode and a target",
         Json{{"id", "a"},
              {"override_asr", true},
              {"service", "gigaam"},
              {"model", "gigaam-v3"},
              {"transcribe_language", "ru"},
              {"llm", Json{{"enabled", true}, {"mode", "translate"}, {"translate_target", "de"}}}},
         {{"service", "gigaam"},
          {"engine", "gigaam"},
          {"model_size", "gigaam-v3"},
          {"gigaam_model", "gigaam-v3"},
          {"transcribe_language", "ru"},
          {"llm_mode", "translate"},
          {"translate_target_language", "de"}}},
        {"parakeet", Json{{"id", "a"}, {"override_asr", true}, {"service", "parakeet"}, {"model", "pk"}},
         {{"service", "parakeet"},
          {"engine", "larkspeech"},
          {"model_size", "pk"},
          {"parakeet_model", "pk"},
          {"transcribe_language", "auto"},
          {"llm_auto_postprocess", false}}},
        {"whisper without a model, empty language",
         Json{{"id", "a"}, {"override_asr", true}, {"service", "whisper-cpp"}, {"transcribe_language", ""},
              {"llm", Json{{"enabled", true}}}},
         {{"service", "whisper-cpp"}, {"engine", "whisper-cpp"}, {"llm_mode", "improve"}}},
        {"whisper model key", Json{{"id", "a"}, {"override_asr", true}, {"service", "whisper-cpp"}, {"model", "small"}},
         {{"service", "whisper-cpp"},
          {"engine", "whisper-cpp"},
          {"model_size", "small"},
          {"whisper_model", "small"},
          {"transcribe_language", "auto"},
          {"llm_auto_postprocess", false}}},
        // An empty service chooses no recogniser: writing it would leave the
        // dictation without one.
        {"empty service overrides no recogniser",
         Json{{"id", "a"}, {"override_asr", true}, {"model", "small"}, {"transcribe_language", "en"}},
         {{"model_size", "small"}, {"transcribe_language", "en"}, {"llm_auto_postprocess", false}}},
        {"override_asr off ignores the recogniser fields",
         Json{{"id", "a"}, {"service", "gigaam"}, {"model", "g"}, {"transcribe_language", "ru"}},
         {{"llm_auto_postprocess", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Goes through the parser so that its defaults take part. A missing transcribe_language
        // becomes "auto" and is written as an override, whereas one given as an empty string
        // yields no entry at all.
        const auto parsed = parse_profiles(Json::array({c.profile}));
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(build_profile_overrides(parsed[0]), c.want);
    }
}

}  // namespace
}  // namespace brimvale::testing
