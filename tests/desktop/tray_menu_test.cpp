// The tray menu as data, its tooltip and the icon's pictures and states,
// without a tray host: the lists come from replaced sources, time from an
// injected clock.

#include "desktop/tray/tray_clock.hpp"
#include "desktop/tray/tray_icon.hpp"
#include "desktop/tray/tray_labels.hpp"
#include "desktop/tray/tray_menu.hpp"
#include "engine/audio/audio_state.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_cache.hpp"
#include "support/model_fakes.hpp"
#include "support/recorder_fakes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace brimvale::testing {
namespace {

using namespace desktop::tray;
using nlohmann::json;
using shell::Menu;
using shell::MenuEntry;

// A copy of the submenu titled `title`, or nothing.
std::optional<MenuEntry> submenu(const Menu& menu, std::string_view title) {
    // Answers a copy, because callers pass a temporary menu_now(), into which a reference would
    // dangle. The title must be in the language the menu was built in. An empty answer is how
    // tests check that a submenu was left out.
    for (const auto& e : menu) {
        if (e.kind == MenuEntry::Kind::Submenu && e.label == title) return e;
    }
    return std::nullopt;
}

std::vector<std::string> labels_of(const MenuEntry& submenu) {
    std::vector<std::string> out;
    for (const auto& e : submenu.items) out.push_back(e.label);
    return out;
}

json models(int count, std::function<json(int)> row) {
    json list = json::array();
    for (int i = 1; i <= count; ++i) list.push_back(row(i));
    return list;
}

json installed_model(int i) {
    return {{"id", fmt::format("m{}", i)}, {"name", fmt::format("Model {}", i)}, {"installed", true}};
}

// Calls the menu, tooltip and icon functions directly. Time is `now`, which the replaced clock
// reads through `this`, so a test moves time by adding to it; the lists come from set_sources().
// Both hooks hold `this` and the recorder outlives the fixture, so TearDown removes the hooks and
// puts the recorder back to idle.
class TrayMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::install_platform(platform::sim::make_sim_platform(nullptr, {.realtime_audio = false}));
        settings_cache::reset_for_testing();
        engine::audio::place_state(engine::audio::recorder(), engine::audio::AudioState::idle());
        set_sources(json::array(), json::array());
        set_tray_clock_for_testing([this] { return now; });
        reset_tray_icon_state_for_testing();
    }
    void TearDown() override {
        set_tray_clock_for_testing(nullptr);
        set_tray_menu_sources_for_testing({});
        engine::audio::place_state(engine::audio::recorder(), engine::audio::AudioState::idle());
        settings_cache::reset_for_testing();
    }

    void set_sources(json model_rows, json devices) {
        // The rows are captured by value, since the lambdas run later, after the arguments are
        // gone. Each call of the models source raises `model_builds`, which shows whether a menu
        // was made from kept lists or the source was asked again.
        set_tray_menu_sources_for_testing(
            {[this, model_rows] {
                 ++model_builds;
                 return model_rows;
             },
             [devices]() -> AppResult<json> { return json{{"devices", devices}}; }});
    }
    // Adds to the overrides already set: a later call leaves the keys it does not name as they
    // were. To drop a key, a test has to reset the cache.
    void settings(std::vector<std::pair<std::string, json>> values) {
        settings_cache::apply_setting_overrides(std::move(values));
    }
    // The menu and the tooltip as the tray would build them now.
    shell::Menu menu_now() { return build_menu(neutral_model_backend(), engine::audio::recorder(), hotkeys_); }
    std::string tooltip_now() { return build_tray_tooltip(engine::audio::recorder(), hotkeys_); }

    TrayInstant now = TrayInstant{} + std::chrono::hours(1);
    int model_builds = 0;
    // The pause the menu and the tooltip show, fresh for each test.
    hotkeys::HotkeyState hotkeys_;
};

TEST_F(TrayMenuTest, LabelsAreRussianOnlyForExactlyRu) {
    const struct {
        std::optional<std::string> language;
        bool russian;
    } cases[] = {{std::nullopt, true}, {"ru", true}, {"en", false}, {"RU", false}, {"de", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language.value_or("<missing>"));
        settings_cache::reset_for_testing();
        if (c.language) settings({{"language", *c.language}});
        const auto& expected = c.russian ? russian_tray_labels() : english_tray_labels();
        const auto menu = menu_now();
        EXPECT_EQ(menu.front().label, expected[kShowHide]);
        EXPECT_EQ(menu.back().label, expected[kExit]);
        // The lookups above compare the menu with the label tables; these written-out texts also
        // check what the tables hold.
        EXPECT_EQ(menu.front().label, c.russian ? "Показать / Скрыть" : "Show / Hide");
    }
}

TEST_F(TrayMenuTest, EitherSslSettingPutsTheDisabledWarningFirst) {
    settings({{"language", "en"}});
    EXPECT_EQ(tooltip_now(), "Brimvale");
    EXPECT_EQ(menu_now().front().id, "toggle_bar");
    for (const char* key : {"disable_ssl_remote_server", "disable_ssl_model_download"}) {
        SCOPED_TRACE(key);
        // Without this the first key would still be true in the second case and could hide that
        // the second is ignored. The language is set again because a missing one gives Russian.
        settings_cache::reset_for_testing();
        settings({{"language", "en"}, {key, true}});
        const auto menu = menu_now();
        ASSERT_GE(menu.size(), 3u);
        EXPECT_EQ(menu[0], MenuEntry::item("bv_ssl_warning", "⚠ SSL verification disabled", false));
        EXPECT_EQ(menu[1].kind, MenuEntry::Kind::Separator);
        EXPECT_EQ(menu[2].id, "toggle_bar");
        EXPECT_EQ(tooltip_now(), "Brimvale [⚠ SSL verification disabled]");
    }
}

TEST_F(TrayMenuTest, TheWholeMenuWithoutDevicesOrModels) {
    settings({{"language", "en"}});
    const auto menu = menu_now();
    const auto& l = english_tray_labels();
    // One text for each entry, in menu order: "-" for a separator, ">" and the label for a
    // submenu, otherwise the id.
    std::vector<std::string> shape;
    for (const auto& e : menu) {
        shape.push_back(e.kind == MenuEntry::Kind::Separator ? "-"
                        : e.kind == MenuEntry::Kind::Submenu ? ">" + e.label
                                                            : e.id);
    }
    EXPECT_EQ(shape, (std::vector<std::string>{"toggle_bar", "toggle_recording", "pause_hotkeys", ">Translate to", "-",
                                               "load_file", "copy_last", "improve_last", "improve_clipboard", "history",
                                               "-", "settings", "logs_folder", "recordings_folder", "-", "about",
                                               "check_updates", "-", "restart_bar", "restart_app", "-", "quit"}));
    EXPECT_EQ(menu[1].label, l[kStartRecording]);
    EXPECT_EQ(menu[2].label, l[kPauseRecognition]);
    for (const auto& e : menu) {
        if (e.kind == MenuEntry::Kind::Item) {
            EXPECT_TRUE(e.enabled) << e.id;
        }
    }
    // With nothing to list, these submenus are left out whole; "Translate to" stays, as its
    // languages do not come from the replaced sources.
    EXPECT_EQ(submenu(menu, l[kSwitchModel]), std::nullopt);
    EXPECT_EQ(submenu(menu, l[kMicrophone]), std::nullopt);
    EXPECT_EQ(submenu(menu, l[kProfile]), std::nullopt);
}

TEST_F(TrayMenuTest, ModelSubmenuListsFifteenAndAppendsTheCurrentOne) {
    settings({{"language", "en"}});
    set_sources(models(20, installed_model), json::array());
    // Twenty models, fifteen listed. "m18" is beyond the cut, so it is added as a sixteenth item
    // at index 15; "m3" is already there at index 2 and adds nothing. "m99" is not among the
    // models, so no item is added or marked for it. `now` stands still, so the mark has to follow
    // the setting even while the lists are reused.
    const struct {
        std::string current;
        std::size_t items;
        std::optional<std::size_t> marked;  // index of the marked item
    } cases[] = {{"m18", 16, 15}, {"m3", 15, 2}, {"m99", 15, std::nullopt}, {"", 15, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        settings({{"model_size", c.current}});
        const auto models_menu = submenu(menu_now(), "Switch model");
        ASSERT_NE(models_menu, std::nullopt);
        ASSERT_EQ(models_menu->items.size(), c.items);
        for (std::size_t i = 0; i < c.items; ++i) {
            const auto& item = models_menu->items[i];
            const bool marked = c.marked && *c.marked == i;
            EXPECT_EQ(item.label.starts_with("● "), marked) << item.label;
        }
        if (c.marked) {
            EXPECT_EQ(models_menu->items[*c.marked].id, "switch_model:" + c.current);
        }
    }
    const auto first = submenu(menu_now(), "Switch model");
    EXPECT_EQ(first->items[0], MenuEntry::item("switch_model:m1", "Model 1"));
}

TEST_F(TrayMenuTest, OnlyInstalledModelsWithAnIdAreListed) {
    settings({{"language", "en"}, {"model_size", "tiny"}});
    // Left out are "small", where "installed" decides although "is_installed" says true; "medium",
    // whose "installed" is text and not a boolean; the row with no id; and the entry that is no
    // object, which must be skipped without an error.
    set_sources(json::array({
                    {{"id", "tiny"}, {"installed", true}},                            // no name: the id
                    {{"id", "base"}, {"name", "Base"}, {"is_installed", true}},        // the other spelling
                    {{"id", "small"}, {"name", "Small"}, {"installed", false}, {"is_installed", true}},
                    {{"id", "medium"}, {"name", "Medium"}, {"installed", "yes"}},
                    {{"name", "No id"}, {"installed", true}},
                    "not an object",
                }),
                json::array());
    const auto models_menu = submenu(menu_now(), "Switch model");
    ASSERT_NE(models_menu, std::nullopt);
    EXPECT_EQ(labels_of(*models_menu), (std::vector<std::string>{"● tiny", "Base"}));
}

TEST_F(TrayMenuTest, ListsAreReusedForEightSeconds) {
    set_sources(models(2, installed_model), json::array());
    (void)menu_now();
    // At 7999 ms the lists are still reused; at exactly 8000 ms they are asked for again, so the
    // limit itself already counts as too old.
    now += std::chrono::milliseconds(7999);
    (void)menu_now();
    EXPECT_EQ(model_builds, 1);
    now += std::chrono::milliseconds(1);
    (void)menu_now();
    EXPECT_EQ(model_builds, 2);
}

TEST_F(TrayMenuTest, MicrophoneMarksTheSelectedOrTheDefaultDevice) {
    const json devices = json::array({{{"name", "USB: Mic"}, {"is_default", false}},
                                      {{"name", "Built-in"}, {"is_default", true}},
                                      {{"is_default", false}}});
    set_sources(json::array(), devices);
    // With an empty choice the default device is marked, and a saved choice beats the default. A
    // choice that is not among the devices marks nothing, not even the default. The third device
    // has no name and is not listed in any case.
    const struct {
        std::string selected;
        std::vector<std::string> labels;
    } cases[] = {{"", {"USB: Mic", "● Built-in"}},
                 {"USB: Mic", {"● USB: Mic", "Built-in"}},
                 {"Gone", {"USB: Mic", "Built-in"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected);
        settings({{"language", "en"}, {"input_device", c.selected}});
        const auto mics = submenu(menu_now(), "Microphone");
        ASSERT_NE(mics, std::nullopt);
        EXPECT_EQ(labels_of(*mics), c.labels);
        EXPECT_EQ(mics->items[0].id, "set_mic:USB: Mic");
    }
}

TEST_F(TrayMenuTest, ProfileSubmenuNeedsAnEnabledProfile) {
    const json profiles = json::array({{{"id", "p1"}, {"name", "Work"}, {"enabled", true}},
                                       {{"id", "p2"}, {"name", "Games"}, {"enabled", false}}});
    settings({{"language", "en"}, {"profiles_list", profiles}});
    EXPECT_EQ(submenu(menu_now(), "Profile"), std::nullopt);  // profiles off

    settings({{"profiles_enabled", true}});
    auto list = submenu(menu_now(), "Profile");
    ASSERT_NE(list, std::nullopt);
    // "Auto" comes first, with nothing after the prefix in its id, and is marked while no profile
    // is active. "Games" is disabled and left out.
    EXPECT_EQ(list->items, (std::vector<MenuEntry>{MenuEntry::item("set_profile:", "● Auto"),
                                                   MenuEntry::item("set_profile:p1", "Work")}));
    settings({{"profiles_active_id", "p1"}});
    EXPECT_EQ(labels_of(*submenu(menu_now(), "Profile")),
              (std::vector<std::string>{"Auto", "● Work"}));

    // Only the disabled profile is left. The submenu goes away although profiles are still on and
    // p1 is still the active id; "Auto" alone does not keep it.
    settings({{"profiles_list", json::array({profiles[1]})}});
    EXPECT_EQ(submenu(menu_now(), "Profile"), std::nullopt);
}

TEST_F(TrayMenuTest, TranslateMarksOffTheTargetOrNothing) {
    // The names are in the interface's language; the ids keep the setting's value.
    const struct {
        std::string language, target;
        std::optional<std::string> marked;
    } cases[] = {{"en", "", "● Off"},
                 {"en", "German", "● German"},
                 {"en", "Klingon", std::nullopt},
                 {"ru", "German", "● Немецкий"},
                 {"ru", "", "● Выкл"}};
    // An unknown target such as "Klingon" marks nothing and, unlike a current model beyond the
    // cut, is not added: the count stays 16, "Off" and fifteen languages.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language + " " + c.target);
        settings({{"language", c.language}, {"translate_target_language", c.target}});
        const auto translate = submenu(menu_now(), c.language == "ru" ? "Переводить на" : "Translate to");
        ASSERT_NE(translate, std::nullopt);
        ASSERT_EQ(translate->items.size(), 16u);
        EXPECT_EQ(translate->items[0].id, "set_translate:");
        EXPECT_EQ(translate->items[3].id, "set_translate:German");
        std::vector<std::string> marked;
        for (const auto& label : labels_of(*translate)) {
            if (label.starts_with("● ")) marked.push_back(label);
        }
        EXPECT_EQ(marked, c.marked ? std::vector<std::string>{*c.marked} : std::vector<std::string>{});
    }
}

TEST_F(TrayMenuTest, TooltipAndItemsFollowRecordingAndPause) {
    settings({{"language", "en"}});
    engine::audio::place_state(engine::audio::recorder(), engine::audio::AudioState::recording({}));
    EXPECT_EQ(tooltip_now(), "Brimvale [● Recording…]");
    EXPECT_EQ(menu_now()[1].label, "Stop recording");
    hotkeys_.toggle_hotkeys_paused();
    settings({{"disable_ssl_model_download", true}});
    EXPECT_EQ(tooltip_now(), "Brimvale [● Recording…] [⏸ Recognition paused] [⚠ SSL verification disabled]");
    // Index 4 and not 2: the SSL warning and its separator now stand before the usual entries.
    EXPECT_EQ(menu_now()[4].label, "Resume recognition");
}

// ---- the icon -------------------------------------------------------------

using Points = std::vector<std::pair<int, int>>;

std::array<std::uint8_t, 4> pixel(const shell::TrayPicture& p, int x, int y) {
    // Pixels lie row by row, four bytes each. At width 64, (46, 46) starts at (46 * 64 + 46) * 4 =
    // 11960. There is no range check, so the point must be inside the picture.
    const auto at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + static_cast<std::size_t>(x)) * 4;
    return {p.rgba[at], p.rgba[at + 1], p.rgba[at + 2], p.rgba[at + 3]};
}

TEST_F(TrayMenuTest, RecordingPictureIsTheAwakeOneWithARedDisc) {
    const auto awake = tray_picture(TrayIconState::Awake);
    const auto recording = tray_picture(TrayIconState::Recording);
    ASSERT_EQ(awake.rgba.size(), 16384u);
    ASSERT_EQ(recording.rgba.size(), 16384u);
    EXPECT_EQ(recording.name, "recording");
    const std::array<std::uint8_t, 4> red = {229, 62, 62, 255};
    // Centre (46, 46), radius 17: inside, on the rim, and just outside.
    for (const auto& [x, y] : Points{{46, 46}, {63, 46}, {46, 29}, {34, 34}}) {
        EXPECT_EQ(pixel(recording, x, y), red) << x << "," << y;
    }
    // The edge is exact: (34, 34) is 12 off both ways, 144 + 144 = 288, within 17 * 17 = 289; (33,
    // 33) is 13 off, 338, and outside. Beyond the disc the awake picture must show unchanged.
    for (const auto& [x, y] : Points{{28, 46}, {46, 28}, {33, 33}, {10, 10}}) {
        EXPECT_EQ(pixel(recording, x, y), pixel(awake, x, y)) << x << "," << y;
    }
    EXPECT_NE(pixel(awake, 46, 46), red);
    // The asleep cat is its own picture.
    EXPECT_NE(tray_picture(TrayIconState::Asleep).rgba, awake.rgba);
    // Too small for a disc: unchanged.
    const auto tiny = icon_image("t", 6, 6, std::vector<std::uint8_t>(6 * 6 * 4, 7));
    EXPECT_EQ(draw_recording_disc(tiny).rgba, tiny.rgba);
    const auto seven = draw_recording_disc(icon_image("t", 8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 7)));
    // Both sizes fit centre = side - 1 - radius, so the disc reaches the last column: 64 - 1 - 17
    // = 46 and 8 - 1 - 2 = 5.
    EXPECT_EQ(pixel(seven, 5, 5), red);  // r = 2, centre (5, 5)
}

TEST_F(TrayMenuTest, PictureSleepsOneHundredEightySecondsAfterTheLastRecordingEvent) {
    auto host = std::shared_ptr<shell::SimTrayHost>(shell::make_sim_tray_host());
    install_tray_host(host);
    // The refresh reaches the picture through the installed host, by this id, so the icon is
    // created here by hand in place of build_tray.
    ASSERT_TRUE(host->create({std::string(kTrayId), tray_picture(TrayIconState::Awake), "", {}, false, {}, {}}));

    on_recording_state_event(neutral_model_backend(), engine::audio::recorder(), hotkeys_);  // a recording stopped
    EXPECT_EQ(host->icon_state(std::string(kTrayId))->icon.name, "awake");
    now += std::chrono::seconds(179);
    // tray_icon_state only answers what the picture should be; the tick is what puts it on the
    // host, so both are checked.
    tray_icon_refresh_tick(engine::audio::recorder());
    EXPECT_EQ(tray_icon_state(engine::audio::recorder()), TrayIconState::Awake);
    EXPECT_EQ(host->icon_state(std::string(kTrayId))->icon.name, "awake");
    // 179 + 1 = 180 s: the limit itself already means asleep.
    now += std::chrono::seconds(1);
    tray_icon_refresh_tick(engine::audio::recorder());
    EXPECT_EQ(tray_icon_state(engine::audio::recorder()), TrayIconState::Asleep);
    EXPECT_EQ(host->icon_state(std::string(kTrayId))->icon.name, "asleep");

    // A recording wakes it with the disc, whatever the time; its stop restarts the count.
    engine::audio::place_state(engine::audio::recorder(), engine::audio::AudioState::recording({}));
    now += std::chrono::minutes(10);
    tray_icon_refresh_tick(engine::audio::recorder());
    EXPECT_EQ(host->icon_state(std::string(kTrayId))->icon.name, "recording");
    engine::audio::place_state(engine::audio::recorder(), engine::audio::AudioState::idle());
    // The idle state is placed first: the event carries no state, so the handler has to read it
    // from the recorder. The count starts anew here, although more than ten minutes have passed
    // since the last event.
    on_recording_state_event(neutral_model_backend(), engine::audio::recorder(), hotkeys_);
    EXPECT_EQ(host->icon_state(std::string(kTrayId))->icon.name, "awake");
    EXPECT_EQ(last_tray_icon_state(), TrayIconState::Awake);
    // TearDown does not do this; a host left installed would stay for later tests.
    install_tray_host(nullptr);
}

TEST_F(TrayMenuTest, FirstUseStartsTheCountWithoutAnyRecording) {
    // `now` is already an hour past the clock's zero, so a count from zero would give Asleep at
    // once. The first question itself has to set the start.
    EXPECT_EQ(tray_icon_state(engine::audio::recorder()), TrayIconState::Awake);  // the instant of this first use
    now += std::chrono::seconds(180);
    EXPECT_EQ(tray_icon_state(engine::audio::recorder()), TrayIconState::Asleep);
}

}  // namespace
}  // namespace brimvale::testing
