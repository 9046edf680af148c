// Push-to-talk through the desktop's own bindings: the press and release a
// later launch hands over (--start-transcription, --stop-transcription) under
// each hotkey mode, on a fake clock, into the poller's line of actions.

#include "hotkey_test_support.hpp"
#include "app/app_handle.hpp"
#include "hotkeys/binding_hotkey.hpp"
#include "platform/sim/sim_platform.hpp"
#include "startup/event_listeners.hpp"

namespace brimvale::hotkeys::test {
namespace {

using Names = std::vector<std::string>;

struct Edge {
    std::int64_t at_ms;
    BindingEdge edge;
};

class BindingHotkeyTest : public HotkeyFixture {
protected:
    void SetUp() override {
        HotkeyFixture::SetUp();
        platform::sim::SimOptions options;
        options.realtime_audio = false;
        options.watch_real_files = false;
        sim_ = platform::sim::make_sim(options);
        binding_ = std::make_shared<BindingHotkey>(BindingEnvironment{
            .hotkeys = *hotkeys_,
            .events = shell_events_,
            .actions = actions_,
            .clock = &clock_,
            .windows = sim_->windows,
            .own_main_window = [this] { return own_window_; },
        });
    }

    void play(const std::vector<Edge>& edges) {
        for (const auto& e : edges) {
            clock_.jump(std::chrono::milliseconds(e.at_ms - clock_.elapsed_ms()));
            binding_->handle(e.edge);
        }
        take_actions();
    }

    std::int64_t editor() const { return static_cast<std::int64_t>(sim_->editor_window); }

    std::shared_ptr<platform::sim::SimPlatform> sim_;
    std::shared_ptr<BindingHotkey> binding_;
    std::int64_t own_window_ = 0;
};

constexpr auto P = BindingEdge::Press;
constexpr auto R = BindingEdge::Release;
constexpr auto C = BindingEdge::Cancel;

TEST_F(BindingHotkeyTest, EachModeTurnsPressesAndReleasesIntoTheKeysActions) {
    struct Case {
        const char* mode;
        std::vector<Edge> edges;
        Names calls;
        bool recording_after;
        bool promoted;
    };
    const std::vector<Case> cases = {
        // Hold: from press to release; a second press while held does nothing.
        {"hold", {{0, P}, {400, P}, {1500, R}}, {"keep_warm", "start", "stop"}, false, false},
        // A release with nothing recording does nothing.
        {"hold", {{0, R}}, {}, false, false},
        // Toggle: presses alone start and stop; releases are ignored.
        {"toggle", {{0, P}, {100, R}, {2000, P}, {2100, R}}, {"keep_warm", "start", "stop"}, false, false},
        // Hybrid: a long hold stops at the release...
        {"hybrid", {{0, P}, {900, R}}, {"keep_warm", "start", "stop"}, false, false},
        // ...a short tap keeps recording until the next press.
        {"hybrid", {{0, P}, {120, R}}, {"keep_warm", "start"}, true, true},
        {"hybrid", {{0, P}, {120, R}, {3000, P}, {3100, R}}, {"keep_warm", "start", "stop"}, false, true},
        // The cancel hotkey (from the portal) cancels a held recording, whose
        // release then does nothing...
        {"hold", {{0, P}, {500, C}, {900, R}}, {"keep_warm", "start", "cancel"}, false, false},
        // ...and a promoted one, so that the next press starts anew.
        {"hybrid", {{0, P}, {120, R}, {1000, C}, {3000, P}},
         {"keep_warm", "start", "cancel", "keep_warm", "start"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " with " + std::to_string(c.edges.size()) + " edges");
        TearDown();
        SetUp();
        set_setting("hotkey_mode", c.mode);
        play(c.edges);
        EXPECT_EQ(calls_.calls, c.calls);
        EXPECT_EQ(hotkeys_->is_recording(), c.recording_after);
        EXPECT_EQ(events_named("bv:recording_promoted_to_toggle").size(), c.promoted ? 1u : 0u);
        if (!calls_.start_params.empty()) {
            EXPECT_EQ(calls_.start_params[0],
                      (dictation_value::StartRequest{.target_window = editor(),
                                                       .stop_on_release = std::string(c.mode) != "toggle"}));
        }
    }
}

TEST_F(BindingHotkeyTest, PausedHotkeysAndTheWizardStartNothing) {
    hotkeys_->set_hotkeys_armed(false);
    play({{0, P}, {800, R}});
    EXPECT_TRUE(calls_.calls.empty());
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(log_->matching("--start-transcription ignored").empty());

    // The wizard sees the key edges (its hotkey step) but nothing records.
    hotkeys_->set_hotkeys_armed(true);
    settings_cache::set_wizard_active(true);
    play({{1000, P}, {1800, R}});
    EXPECT_TRUE(calls_.calls.empty());
    EXPECT_EQ(event_names(), (Names{"hotkey-start-recording", "hotkey-stop-recording"}));
}

TEST_F(BindingHotkeyTest, TheProgramsOwnWindowNeverBecomesTheTarget) {
    own_window_ = editor();
    play({{0, P}, {600, R}});
    ASSERT_EQ(calls_.start_params.size(), 1u);
    EXPECT_EQ(calls_.start_params[0].target_window, std::nullopt);
}

TEST_F(BindingHotkeyTest, ALaterLaunchsFlagsReachTheBindingThroughTheRunningInstance) {
    EXPECT_EQ(binding_edge_of({"--start-transcription"}), P);
    EXPECT_EQ(binding_edge_of({"--minimized", "--stop-transcription", "--start-transcription"}), R);
    EXPECT_EQ(binding_edge_of({"--toggle"}), std::nullopt);

    startup::listen_for_bindings(binding_);
    startup::on_second_instance({"--start-transcription"}, "/");
    clock_.jump(std::chrono::milliseconds(700));
    startup::on_second_instance({"--stop-transcription"}, "/");
    // A toggle hand-over stays the page's: nothing reaches the binding.
    startup::on_second_instance({"--toggle-transcription"}, "/");
    take_actions();
    EXPECT_EQ(calls_.calls, (Names{"keep_warm", "start", "stop"}));
    EXPECT_EQ(events_named("bv:cli_toggle_recording").size(), 1u);
    EXPECT_FALSE(log_->matching("CLI: --start-transcription received").empty());
}

// A short tap's promotion is told to the poller, which reads Escape for a
// promoted recording; any stop clears it.
TEST_F(BindingHotkeyTest, AHybridTapsPromotionLastsUntilTheRecordingStops) {
    set_setting("hotkey_mode", "hybrid");
    play({{0, P}, {120, R}});
    EXPECT_TRUE(hotkeys_->recording_promoted());
    play({{2000, P}});
    EXPECT_FALSE(hotkeys_->is_recording());
    EXPECT_FALSE(hotkeys_->recording_promoted());
    play({{3000, P}, {3900, R}});  // held past the tap time: no promotion
    EXPECT_FALSE(hotkeys_->recording_promoted());
}

// The portal's cancel arrives as the binding event's "cancel" edge.
TEST_F(BindingHotkeyTest, ThePortalsCancelReachesTheBindingAsItsEvent) {
    startup::listen_for_bindings(binding_);
    startup::on_second_instance({"--start-transcription"}, "/");
    app::emit_event(std::string(kBindingEvent), Json{{"edge", "cancel"}});
    take_actions();
    EXPECT_EQ(calls_.calls, (Names{"keep_warm", "start", "cancel"}));
    EXPECT_FALSE(hotkeys_->is_recording());
}

}  // namespace
}  // namespace brimvale::hotkeys::test
