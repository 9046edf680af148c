// The profile editor's engine commands, routed as the interface sends them,
// and the capturable targets on the simulated desktop.
#include "profiles_fixture.hpp"

#include "engine/profiles/capturable_targets.hpp"
#include "engine/profiles/png_encoder.hpp"
#include "engine/profiles/profile_commands.hpp"
#include "engine/router/router.hpp"
#include "settings/settings_file.hpp"
#include "support/router_fakes.hpp"

#include <chrono>
#include <future>

namespace brimvale::testing {
namespace {

using engine::router::EngineCommand;
using namespace engine::profiles;

// The answer as the interface receives it: the value or the error's display text.
tl::expected<Json, std::string> run_through(const engine::router::RouterServices& router, EngineCommand command,
                                            const Json& params) {
    // The promise sits behind a shared_ptr for two reasons: the callback captures it by value
    // while a promise itself cannot be copied, and this function may give up waiting first. An
    // answer that comes after the timeout still finds a live promise to set.
    auto answer = std::make_shared<std::promise<tl::expected<Json, std::string>>>();
    auto future = answer->get_future();
    engine::router::route_engine_command(router, command, params, [answer](AppResult<Json> result) {
        if (result) {
            answer->set_value(std::move(*result));
        } else {
            answer->set_value(tl::unexpected(result.error().display()));
        }
    });
    // A command that never answers fails the test after ten seconds instead of hanging the run.
    // ADD_FAILURE does not leave the function, so an error value is returned as well and the
    // caller's own checks still have something to look at.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        return tl::unexpected(std::string("no answer"));
    }
    return future.get();
}

// A square, opaque image of one colour: solid(2, 200) has 4 pixels, 16 bytes, each pixel {200, 0,
// 0, 255}. Different sides or reds keep the icons of different programs apart once they are
// encoded.
platform::RgbaImage solid(std::uint32_t side, std::uint8_t red) {
    platform::RgbaImage image{side, side, {}};
    for (std::uint32_t i = 0; i < side * side; ++i) image.pixels.insert(image.pixels.end(), {red, 0, 0, 255});
    return image;
}

// Sends profile commands through the router against the fixture's simulated desktop and settings.
// A test usually calls write_profiles first, then run, and afterwards looks at the answer, the
// settings text on disk and the recorded events.
class ProfileCommandsTest : public ProfilesTest {
protected:
    void SetUp() override {
        ProfilesTest::SetUp();
        register_profile_commands(handlers_);
    }

    // One profile command through the fixture's table.
    tl::expected<Json, std::string> run(EngineCommand command, const Json& params = Json::object()) const {
        return run_through(router_, command, params);
    }

    // settings.json with two profiles, the second disabled; loaded into the cache.
    void write_profiles(bool enabled) {
        // "ed" matches the program the simulated desktop starts with in front, "editor", so it can
        // win without a pin; the empty profiles_active_id means nothing is pinned. "custom" is an
        // extra key that a later write of the pin has to carry along.
        const Json settings{{"profiles_enabled", enabled},
                            {"profiles_active_id", ""},
                            {"language", "en"},
                            {"profiles_list",
                             Json::array({Json{{"id", "ed"}, {"name", "Editing"}, {"enabled", true},
                                               {"match_exes", {"editor"}}, {"custom", 1}},
                                          Json{{"id", "off"}, {"name", "Off"}, {"enabled", false}}})}};
        // Writing the text alone leaves the cache as it was, so the reload must follow. The
        // damaged-settings test relies on that gap by writing without a reload.
        write_settings_text(settings.dump(2));
        settings_cache::reload_settings_cache();
    }

    // Must stay declared before router_: members are initialised in declaration order and
    // router_'s initialiser takes this table. The commands are registered later, in SetUp, so the
    // services have to work on this same object.
    engine::router::EngineHandlers handlers_;
    const engine::router::RouterServices router_ = neutral_router_services(handlers_);
};

TEST_F(ProfileCommandsTest, UnknownIdIsRefusedAndNothingIsWrittenOrEmitted) {
    write_profiles(true);
    // The text and the write stamp are both taken after write_profiles, so that its own write does
    // not count as a change made by the refused command.
    const std::string before = settings_text();
    const auto stamp = settings_cache::last_own_settings_write_ms();
    auto answer = run(EngineCommand::SetActiveProfile, {{"id", "nope"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Command error: Unknown profile id: nope");
    EXPECT_EQ(settings_text(), before);
    EXPECT_EQ(settings_cache::last_own_settings_write_ms(), stamp);
    EXPECT_TRUE(payloads("bv:profile_changed").empty());
}

TEST_F(ProfileCommandsTest, PinningWritesTheIdAsOurOwnWriteAndEmits) {
    write_profiles(true);
    const auto stamp = settings_cache::last_own_settings_write_ms();
    // The disabled profile can be pinned; resolving then ignores the pin.
    auto answer = run(EngineCommand::SetActiveProfile, {{"id", "off"}});
    ASSERT_TRUE(answer) << answer.error();
    // The same object is expected as the answer and as the event's payload. It reports "pinned"
    // for the disabled profile, because it tells what was stored, not which profile takes effect.
    const Json pinned{{"id", "off"}, {"name", "Off"}, {"source", "pinned"}};
    EXPECT_EQ(*answer, pinned);
    EXPECT_EQ(payloads("bv:profile_changed"), (std::vector<Json>{pinned}));
    EXPECT_TRUE(payloads("bv:settings_changed").empty());
    const Json disk = Json::parse(settings_text());
    EXPECT_EQ(disk["profiles_active_id"], "off");
    EXPECT_EQ(disk["profiles_list"][0]["custom"], 1) << "other keys of an element stay";
    EXPECT_EQ(disk["language"], "en");
    // Not a strict comparison, since the write can fall in the same millisecond as the earlier
    // stamp. The check against 0 below is needed because two zero stamps would pass this one.
    EXPECT_GE(settings_cache::last_own_settings_write_ms(), stamp);
    EXPECT_NE(settings_cache::last_own_settings_write_ms(), 0u);
    EXPECT_EQ(settings_cache::get_str("profiles_active_id", ""), "off") << "the cache was reloaded";

    auto effective = run(EngineCommand::GetEffectiveProfile);
    ASSERT_TRUE(effective);
    EXPECT_EQ((*effective)["id"], "ed") << "the disabled pin falls through to the focused editor";
    EXPECT_EQ((*effective)["source"], "matched");

    // Cleared before the refused id as well, so the final count of 3 covers the three unpinning
    // calls and also shows that the refusal emitted nothing.
    clear_events();
    EXPECT_FALSE(run(EngineCommand::SetActiveProfile, Json{{"id", 5}})) << "an id that is not text is refused";
    // Empty text, null and a missing id all remove the pin. The second and third rounds find
    // nothing pinned any more and still emit an event each.
    for (const Json& params : {Json{{"id", ""}}, Json{{"id", nullptr}}, Json::object()}) {
        SCOPED_TRACE(params.dump());
        auto unpinned = run(EngineCommand::SetActiveProfile, params);
        ASSERT_TRUE(unpinned) << unpinned.error();
        EXPECT_EQ(*unpinned, no_profile_payload());
        EXPECT_EQ(Json::parse(settings_text())["profiles_active_id"], "");
    }
    EXPECT_EQ(payloads("bv:profile_changed").size(), 3u);
}

// Settings damaged while the program runs are replaced by the ones in force
// (kept in memory) before the pin is written; the damaged text is kept aside.
TEST_F(ProfileCommandsTest, SettingsDamagedWhileRunningAreRepairedBeforeThePin) {
    // Two kinds of damage: JSON that parses but is an array instead of an object, and text that
    // does not parse at all.
    for (const std::string text : {"[1, 2]", "{broken"}) {
        SCOPED_TRACE(text);
        write_profiles(true);  // the cache knows the profile
        write_settings_text(text);
        auto answer = run(EngineCommand::SetActiveProfile, {{"id", "ed"}});
        ASSERT_TRUE(answer) << answer.error();
        const Json after = Json::parse(settings_text());
        EXPECT_EQ(after["profiles_active_id"], "ed");
        EXPECT_TRUE(after["profiles_list"].is_array());
        // The test knows just the start of the kept file's name, so it searches for one with
        // exactly the damaged text. A copy left by the first round does not satisfy the second,
        // because its content differs.
        bool kept = false;
        for (const auto& entry : fs::directory_iterator(data_paths::settings_path().parent_path())) {
            if (!entry.path().filename().string().starts_with("settings.corrupt.")) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            kept = kept || std::string(std::istreambuf_iterator<char>(in), {}) == text;
        }
        EXPECT_TRUE(kept);
    }
}

TEST_F(ProfileCommandsTest, ListAndEffectiveProfileReadTheCache) {
    write_profiles(false);
    auto listed = run(EngineCommand::ListProfiles);
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["enabled"], false);
    EXPECT_EQ((*listed)["active_id"], "");
    // The list comes back as it stands in the settings, with the disabled profile and the extra
    // "custom" key included.
    EXPECT_EQ((*listed)["profiles"], Json::parse(settings_text())["profiles_list"]);

    // Switched off: "none" even though a profile is pinned and matches.
    set({{"profiles_active_id", "ed"}});
    auto effective = run(EngineCommand::GetEffectiveProfile);
    ASSERT_TRUE(effective);
    EXPECT_EQ(*effective, no_profile_payload());

    set({{"profiles_enabled", true}});
    effective = run(EngineCommand::GetEffectiveProfile);
    ASSERT_TRUE(effective);
    // The profile sets nothing beyond its id, name, enabled flag, match list and "custom", so the
    // remaining values here are what is reported when a profile leaves those keys out. The source
    // is "pinned" although the focused editor would match too.
    EXPECT_EQ(*effective, (Json{{"id", "ed"},
                                {"name", "Editing"},
                                {"source", "pinned"},
                                {"override_asr", false},
                                {"service", ""},
                                {"model", ""},
                                {"transcribe_language", "auto"},
                                {"llm_enabled", false},
                                {"llm_mode", "improve"}}));

    // The settings file is still on disk, so this answer can come from the emptied cache only.
    // Without settings "profiles" is null, not an empty array.
    settings_cache::reset_for_testing();
    listed = run(EngineCommand::ListProfiles);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (Json{{"enabled", false}, {"active_id", ""}, {"profiles", nullptr}}));
}

TEST_F(ProfileCommandsTest, CaptureForegroundNamesOtherProgramsOnly) {
    auto answer = run(EngineCommand::CaptureForegroundExe);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Json{{"exe", "editor"}}));

    // The name is the path's last part in lower case, and what follows the dot stays:
    // "Report.Viewer" becomes "report.viewer".
    focus_program("/opt/Tools/Report.Viewer");
    EXPECT_EQ(*run(EngineCommand::CaptureForegroundExe), (Json{{"exe", "report.viewer"}}));

    // Our own window in front.
    const auto own = sim->windows->add_window("Brimvale", "brimvale", sim->processes->self_pid());
    ASSERT_TRUE(sim->windows->set_foreground(own));
    EXPECT_EQ(*run(EngineCommand::CaptureForegroundExe), (Json{{"exe", nullptr}}));

    // Nothing in front is an ordinary answer with a null exe, the same as for our own window, and
    // not an error.
    ASSERT_TRUE(sim->windows->set_foreground(0));
    EXPECT_EQ(*run(EngineCommand::CaptureForegroundExe), (Json{{"exe", nullptr}}));
}

TEST_F(ProfileCommandsTest, CapturableTargetsListWindowsAndOneEntryPerProgram) {
    // Two processes share this path, so the viewer must give two window rows but one process row
    // and one icon extraction.
    const fs::path viewer = "/opt/viewer/Viewer";
    const auto first = sim->processes->start_process("viewer", viewer);
    const auto second = sim->processes->start_process("viewer", viewer);
    sim->windows->add_window("Photo 1", "viewer", first);
    sim->windows->add_window("Photo 2", "viewer", second);
    const auto own_icon = sim->windows->add_window("Painted", "paint",
                                                   sim->processes->start_process("paint", fs::path("/usr/bin/paint")));
    sim->windows->add_window("", "viewer", first);                                            // no title
    sim->windows->add_window("Mine", "brimvale", sim->processes->self_pid());                 // our own
    sim->windows->add_window("Ghost", "ghost", sim->processes->start_process("ghost", std::nullopt));  // no image
    sim->windows->add_window("Nobody", "nobody");                                             // no process
    // The viewer's windows have no icon of their own and show the executable's; "Painted" is the
    // reverse case, with an icon on the window and none set for its program.
    sim->icons->set_executable_icon(viewer, solid(2, 200));
    sim->icons->set_window_icon(own_icon, solid(1, 9));

    auto answer = run(EngineCommand::ListCapturableTargets);
    ASSERT_TRUE(answer) << answer.error();
    const std::string viewer_icon = *png_data_url(solid(2, 200));
    EXPECT_EQ((*answer)["windows"],
              (Json::array({Json{{"title", "Editor"}, {"exe", "editor"}, {"icon", nullptr}},
                            Json{{"title", "Photo 1"}, {"exe", "viewer"}, {"icon", viewer_icon}},
                            Json{{"title", "Photo 2"}, {"exe", "viewer"}, {"icon", viewer_icon}},
                            Json{{"title", "Painted"}, {"exe", "paint"}, {"icon", *png_data_url(solid(1, 9))}}})));
    // One extraction per executable however many windows and processes it has.
    EXPECT_EQ(sim->icons->executable_icon_calls(viewer), 1u);
    // The editor has no icon, and it appears among both the windows and the processes. A lookup
    // that finds nothing is therefore remembered too, not repeated.
    EXPECT_EQ(sim->icons->executable_icon_calls("/usr/bin/editor"), 1u);

    std::vector<std::string> exes;
    for (const auto& p : (*answer)["processes"]) {
        exes.push_back(p["exe"]);
        if (p["exe"] == "viewer") {
            EXPECT_EQ(p["icon"], viewer_icon);
        }
        if (p["exe"] == "editor") {
            EXPECT_TRUE(p["icon"].is_null());
        }
    }
    // Our own program is left out of the windows but does appear among the processes. Its name is
    // taken from the simulated process table, so its place in the order is found by sorting and
    // not written down.
    const std::string own = exe_file_name(sim->processes->current_exe()->string());
    std::vector<std::string> want = {"editor", "paint", "viewer", own};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(exes, want) << "sorted, each name once, programs without a readable image left out";
}

// The processes start out of order on purpose. "/x/app" and "/y/APP" both reduce to "app" and give
// one entry, "app" sorts before the longer "app.bin", and "Zed" is listed as "zed".
TEST_F(ProfileCommandsTest, ProcessNamesSortBytewiseWithAPrefixFirst) {
    sim->processes->start_process("b", fs::path("/x/app.bin"));
    sim->processes->start_process("a", fs::path("/x/app"));
    sim->processes->start_process("c", fs::path("/y/APP"));
    sim->processes->start_process("d", fs::path("/x/Zed"));
    const auto targets = list_capturable_targets_blocking();
    std::vector<std::string> exes;
    for (const auto& p : targets.processes) exes.push_back(p.exe);
    const std::string own = exe_file_name(sim->processes->current_exe()->string());
    std::vector<std::string> want = {"app", "app.bin", "editor", "zed", own};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(exes, want);
}

}  // namespace
}  // namespace brimvale::testing
