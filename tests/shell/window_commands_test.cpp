// The shell's window, webview, event, dialog and process commands as pages
// call them, through the simulated shell (grant table included).

#include "platform/sim/sim_platform.hpp"
#include "runtime/process_args.hpp"
#include "shell/sim_shell.hpp"
#include "shell/window_plugin.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace brimvale::shell {
namespace {

using namespace std::chrono_literals;

// Runs the simulated shell's loop on a second thread while the test thread plays the pages: call()
// dispatches a command and blocks until the loop answers. TearDown joins loop_, so a test that
// ends the loop itself has to join that thread and start another before it returns.
class WindowCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell_ = create_sim_shell();
        // Made before the loop starts, so the default caller "main" exists by the time a test
        // sends its first command. It stays hidden, and the visible state of other windows is set
        // by each test.
        ASSERT_TRUE(shell_->create_window(page_context::WindowConfig{.label = "main", .url = "index.html", .width = 420,
                                                       .height = 280, .visible = false}));
        loop_ = std::thread([this] { exit_code_ = shell_->run(); });
    }
    // The exit request has to come first: without it run() would not return and the join would
    // hang. Leaving the thread unjoined would end the process when its destructor runs.
    void TearDown() override {
        shell_->exit(0);
        loop_.join();
    }

    // The promise is shared with the callback because the callback has to be copyable and may
    // outlive this call: after the 10 second limit a late answer still finds a live promise. A
    // second answer to one command would throw, since a promise takes one value.
    InvokeResult call(const std::string& cmd, Json args = Json::object(), const std::string& caller = "main") {
        auto promise = std::make_shared<std::promise<InvokeResult>>();
        auto answer = promise->get_future();
        shell_->dispatch_invoke(
            Invocation{cmd, std::move(args), caller, [promise](InvokeResult r) { promise->set_value(std::move(r)); }});
        if (answer.wait_for(10s) != std::future_status::ready) return tl::unexpected(std::string("no answer"));
        return answer.get();
    }

    // A refusal is recorded as a test failure and null is returned, so the test goes on. That is
    // why comparing the result with nullptr is still a real check: an error cannot pass for a null
    // answer.
    Json value(const std::string& cmd, Json args = Json::object(), const std::string& caller = "main") {
        auto result = call(cmd, std::move(args), caller);
        EXPECT_TRUE(result) << cmd << ": " << (result ? "" : result.error());
        return result ? *result : Json();
    }

    // Returns an empty text if the command unexpectedly succeeds, so a following search for a name
    // in it fails as well.
    std::string error(const std::string& cmd, Json args = Json::object(), const std::string& caller = "main") {
        auto result = call(cmd, std::move(args), caller);
        EXPECT_FALSE(result) << cmd << " answered " << (result ? result->dump() : "");
        return result ? std::string() : result.error().message;
    }

    // Gives a copy taken at this moment. Changes made by later commands do not show in it, so
    // tests ask again after each step.
    SimWindowState state(const std::string& label) {
        auto s = shell_->window_state(label);
        EXPECT_TRUE(s) << label;
        return s.value_or(SimWindowState{});
    }

    std::unique_ptr<SimShell> shell_;
    std::thread loop_;
    // Written by the loop thread without a lock, so a test may read it only after joining loop_.
    // The value -1 means that run() has not returned.
    int exit_code_ = -1;
};

TEST_F(WindowCommandsTest, CreatedWindowKeepsItsOptionsAndDestroyRemovesIt) {
    const Json options = {{"label", "result"},     {"url", "index.html?mode=result"},
                          {"title", "Transcription Result"},
                          {"width", 600},          {"height", 500},
                          {"minWidth", 400},       {"minHeight", 300},
                          {"resizable", true},     {"center", true},
                          {"decorations", false},  {"transparent", false},
                          {"alwaysOnTop", false},  {"skipTaskbar", false},
                          {"visible", false},      {"focus", true},
                          {"shadow", true}};
    // The fields travel inside an `options` object here, while later tests pass them at the top
    // level; both forms are accepted.
    EXPECT_EQ(value("plugin:webview|create_webview_window", {{"options", options}}), nullptr);
    const auto result = state("result");
    EXPECT_FALSE(result.visible);
    EXPECT_EQ(result.config.url, "index.html?mode=result");
    EXPECT_EQ(result.config.title, "Transcription Result");
    EXPECT_EQ(result.config.width, 600);
    EXPECT_EQ(result.config.min_height, 300);
    EXPECT_FALSE(result.config.decorations);
    // Centred on the 1920 x 1080 simulated monitor.
    EXPECT_EQ(result.x, 660);
    EXPECT_EQ(result.y, 290);

    // A second window with the label, or a malformed option, changes nothing.
    EXPECT_NE(error("plugin:webview|create_webview_window", {{"options", options}}).find("result"),
              std::string::npos);
    // The copy gets an unused label first. With the old one, the refusal could come from the
    // duplicate label and say nothing about the width.
    auto bad = options;
    bad["label"] = "transcribe";
    bad["width"] = "wide";
    EXPECT_NE(error("plugin:webview|create_webview_window", {{"options", bad}}).find("`width`"), std::string::npos);
    EXPECT_FALSE(shell_->has_window("transcribe"));

    EXPECT_EQ(value("plugin:window|destroy", {{"label", "result"}}), nullptr);
    EXPECT_FALSE(shell_->has_window("result"));
    EXPECT_EQ(error("plugin:window|show", {{"label", "result"}}), "window 'result' not found");
}

TEST_F(WindowCommandsTest, PageUrlsStayInsideTheInterface) {
    // Scheme, host and port are dropped and the path, query and fragment are kept, so a foreign
    // address turns into a page of the interface with that name. A missing path becomes
    // index.html, with any query kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"index.html?mode=settings", "index.html?mode=settings"},
        {"brimvale://app/?mode=result", "index.html?mode=result"},
        {"http://127.0.0.1:4123/?mode=tooltip#x", "index.html?mode=tooltip#x"},
        {"https://example.com/evil.html", "evil.html"},
        {"https://example.com", "index.html"},
    };
    for (const auto& [given, kept] : cases) EXPECT_EQ(interface_page_url(given), kept) << given;

    // The same reduction has to happen inside the command, not just in the helper function.
    EXPECT_TRUE(call("plugin:webview|create_webview_window",
                     {{"label", "about"}, {"url", "https://example.com/x?y=1"}, {"visible", false}}));
    EXPECT_EQ(state("about").config.url, "x?y=1");
}

TEST_F(WindowCommandsTest, SettersChangeTheRecordAndSizesFollowTheUnit) {
    // Set before the window is created, so that the window starts out with a scale of 2 and
    // logical and physical sizes differ in every check below.
    ASSERT_TRUE(shell_->set_monitors({MonitorInfo{.name = "HiDPI",
                                                  .position = {0, 0},
                                                  .size = {2560, 1600},
                                                  .scale_factor = 2.0,
                                                  .work_area = {0, 0, 2560, 1560},
                                                  .primary = true}}));
    ASSERT_TRUE(call("plugin:webview|create_webview_window",
                     {{"label", "settings"}, {"width", 900}, {"height", 700}, {"visible", false}}));
    EXPECT_EQ(value("plugin:window|scale_factor", {{"label", "settings"}}), 2.0);
    // Creation takes logical units and inner_size answers in physical ones: 900 x 700 at scale 2
    // gives 1800 x 1400. The stored config keeps the logical size.
    EXPECT_EQ(value("plugin:window|inner_size", {{"label", "settings"}}), (Json{{"width", 1800}, {"height", 1400}}));

    // Logical by default; physical when asked (beside the value or inside it).
    value("plugin:window|set_size", {{"label", "settings"}, {"value", {{"width", 600}, {"height", 400}}}});
    EXPECT_EQ(state("settings").config.width, 600);
    // Physical 1000 divided by the scale of 2 is stored as 500. If the unit were ignored, the
    // record would say 1000.
    value("plugin:window|set_size",
          {{"label", "settings"}, {"value", {{"width", 1000}, {"height", 800}}}, {"unit", "physical"}});
    EXPECT_EQ(state("settings").config.width, 500);
    // Here the unit sits inside the value and is capitalised; both are accepted. outer_position
    // reports physical pixels, so 10 and 20 come back unchanged.
    value("plugin:window|set_position", {{"label", "settings"}, {"value", {{"x", 10}, {"y", 20}, {"unit", "Physical"}}}});
    EXPECT_EQ(value("plugin:window|outer_position", {{"label", "settings"}}), (Json{{"x", 10}, {"y", 20}}));
    value("plugin:window|set_min_size", {{"label", "settings"}, {"value", {{"width", 480}, {"height", 560}}}});
    EXPECT_EQ(state("settings").config.min_width, 480);
    // Null lifts the minimum, recorded as 0, rather than being refused as a malformed size.
    value("plugin:window|set_min_size", {{"label", "settings"}, {"value", nullptr}});
    EXPECT_EQ(state("settings").config.min_width, 0);

    // The caller's own window when no label is given.
    for (const auto& [command, check] : std::vector<std::pair<std::string, bool SimWindowState::*>>{
             {"set_always_on_bottom", &SimWindowState::always_on_bottom},
             {"set_ignore_cursor_events", &SimWindowState::ignore_cursor_events}}) {
        // The member pointer picks the flag this command should have set, so another simple switch
        // needs just one more row in the list.
        value("plugin:window|" + command, {{"value", true}});
        EXPECT_TRUE(state("main").*check) << command;
    }
    // The loop above has already set always_on_bottom, so the check below sees that flag being
    // cleared, not one that was never set.
    value("plugin:window|set_always_on_top", {{"value", true}});
    EXPECT_TRUE(state("main").config.always_on_top);
    EXPECT_FALSE(state("main").always_on_bottom) << "above and below exclude each other";
    value("plugin:window|set_skip_taskbar", {{"value", true}});
    value("plugin:window|set_decorations", {{"value", false}});
    value("plugin:window|start_dragging");
    value("plugin:webview|set_webview_zoom", {{"value", 0.8}});
    // Text outside ASCII has to come back from the title command unchanged.
    value("plugin:window|set_title", {{"value", "Brimvale - Настройки"}});
    EXPECT_EQ(value("plugin:window|title"), "Brimvale - Настройки");
    const auto main = state("main");
    EXPECT_TRUE(main.config.skip_taskbar);
    EXPECT_FALSE(main.config.decorations);
    EXPECT_EQ(main.drag_requests, 1);
    EXPECT_DOUBLE_EQ(main.zoom, 0.8);
    EXPECT_EQ(value("plugin:window|is_always_on_top"), true);

    // Malformed arguments and unknown labels name what is wrong and change nothing.
    EXPECT_NE(error("plugin:window|set_always_on_top", {{"value", "yes"}}).find("`value`"), std::string::npos);
    EXPECT_NE(error("plugin:window|set_size", {{"value", {{"width", -1}, {"height", 5}}}}).find("`value`"),
              std::string::npos);
    // The value is missing here as well, yet the label is named, so the target window is settled
    // before the other arguments are read.
    EXPECT_NE(error("plugin:window|set_size", {{"label", 7}}).find("`label`"), std::string::npos);
    EXPECT_EQ(error("plugin:window|set_resizable", {{"label", "tooltip"}, {"value", false}}),
              "window 'tooltip' not found");
    EXPECT_NE(error("plugin:webview|set_webview_zoom", {{"value", 0}}).find("`value`"), std::string::npos);
    EXPECT_NE(error("plugin:window|set_title", {{"value", 3}}).find("`value`"), std::string::npos);
    // These still hold the values set before the refused calls, which shows that a refusal leaves
    // the earlier state in place.
    EXPECT_TRUE(state("main").config.always_on_top);
    EXPECT_EQ(value("plugin:window|title"), "Brimvale - Настройки");
    // Granted commands this shell lacks.
    EXPECT_EQ(error("plugin:window|activity_name"), "Command plugin:window|activity_name not found");
}

// A page that sends a wrong argument made a mistake the interface words as
// such, not as an unexpected failure: every plugin's argument refusal carries
// the invalid-argument code.
TEST_F(WindowCommandsTest, ArgumentRefusalsOfEveryPluginAreInvalidArguments) {
    // At least one refusal from each of the window, webview, event, dialog and log plugins. A
    // plugin that built its own error instead of the common one would lose the code or the
    // "invalid args" wording checked below.
    const std::vector<std::pair<std::string, Json>> calls = {
        {"plugin:window|set_always_on_top", {{"value", "yes"}}},
        {"plugin:window|set_size", {{"label", 7}}},
        {"plugin:webview|set_webview_zoom", {{"value", 0}}},
        {"plugin:webview|create_webview_window", {{"options", {{"label", "x"}, {"width", "wide"}}}}},
        {"plugin:event|emit_to", {{"event", "x"}}},
        {"plugin:event|listen", {{"event", ""}}},
        {"plugin:dialog|message", {{"message", 3}}},
        {"plugin:dialog|open", {{"filters", "audio"}}},
        {"plugin:log|log", {{"level", 9}, {"message", "m"}}},
    };
    for (const auto& [cmd, args] : calls) {
        const auto result = call(cmd, args);
        ASSERT_FALSE(result) << cmd;
        EXPECT_EQ(result.error().code, ErrorCode::InvalidArgument) << cmd << ": " << result.error().message;
        EXPECT_NE(result.error().message.find("invalid args `"), std::string::npos) << cmd;
    }
}

TEST_F(WindowCommandsTest, MonitorsAndCursorComeFromTheSimulation) {
    // LEFT lies at negative coordinates and gives no scale, so 1.0 is expected for it. Its work
    // area is given as edges, not as a size: left -1280, top 0, right 0, bottom 984.
    ASSERT_TRUE(shell_->set_monitors(
        {MonitorInfo{.name = "LEFT", .position = {-1280, 0}, .size = {1280, 1024}, .work_area = {-1280, 0, 0, 984}},
         MonitorInfo{.name = "MAIN",
                     .position = {0, 0},
                     .size = {3840, 2160},
                     .scale_factor = 1.5,
                     .work_area = {0, 0, 3840, 2100},
                     .primary = true}}));
    // An empty monitor list is refused and the previous one stays, as the count of two below
    // confirms.
    EXPECT_FALSE(shell_->set_monitors({}));
    const auto monitors = value("plugin:window|available_monitors");
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0], (Json{{"name", "LEFT"},
                                 {"position", {{"x", -1280}, {"y", 0}}},
                                 {"size", {{"width", 1280}, {"height", 1024}}},
                                 {"scale_factor", 1.0},
                                 {"work_area", {{"left", -1280}, {"top", 0}, {"right", 0}, {"bottom", 984}}}}));
    EXPECT_EQ(value("plugin:window|primary_monitor")["name"], "MAIN");
    // x = -5 falls between -1280 and 0, so LEFT is found. x = 5000 lies beyond MAIN's right edge
    // at 3840, and the answer is null, not the nearest monitor.
    EXPECT_EQ(value("plugin:window|monitor_from_point", {{"x", -5}, {"y", 10}})["name"], "LEFT");
    EXPECT_EQ(value("plugin:window|monitor_from_point", {{"x", 5000}, {"y", 10}}), nullptr);

    shell_->set_cursor({-100, 200});
    EXPECT_EQ(value("plugin:window|cursor_position"), (Json{{"x", -100}, {"y", 200}}));
}

TEST_F(WindowCommandsTest, EventsReachTheirTargetAndOutsideChangesReachThePage) {
    ASSERT_TRUE(shell_->create_window(page_context::WindowConfig{.label = "result", .visible = false}));
    // The target is given as an object with a kind and a label; a plain label string works too, as
    // the next test shows.
    value("plugin:event|emit_to", {{"target", {{"kind", "WebviewWindow"}, {"label", "result"}}},
                                   {"event", "bv:done"},
                                   {"payload", 1}});
    value("plugin:event|emit", {{"event", "bv:all"}});
    EXPECT_NE(error("plugin:event|emit_to", {{"event", "x"}}).find("`target`"), std::string::npos);
    // Main registers only after bv:all has been sent. Registering for bv:done earlier would shut
    // out bv:all, and the check on main's events below would fail.
    EXPECT_TRUE(value("plugin:event|listen", {{"event", "bv:done"}}).is_number_unsigned());

    const auto names = [this](const std::string& label) {
        std::vector<std::string> out;
        for (const auto& e : shell_->window_events(label)) out.push_back(e.event);
        return out;
    };
    EXPECT_EQ(names("result"), (std::vector<std::string>{"bv:done", "bv:all"}));
    EXPECT_EQ(names("main"), (std::vector<std::string>{"bv:all"}));

    ASSERT_TRUE(shell_->simulate_window_event("result", SimShell::OutsideEvent::Moved, {.x = 40, .y = 50}));
    ASSERT_TRUE(shell_->simulate_window_event("result", SimShell::OutsideEvent::ScaleChanged, {.scale = 2.0}));
    // A move without coordinates and an event for an unknown window are both refused, and neither
    // may add to the record: two emitted events, the move and the scale change make four.
    EXPECT_FALSE(shell_->simulate_window_event("result", SimShell::OutsideEvent::Moved, {}));
    EXPECT_FALSE(shell_->simulate_window_event("nope", SimShell::OutsideEvent::Focus, {}));
    const auto events = shell_->window_events("result");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].event, kWindowMovedEvent);
    EXPECT_EQ(events[2].payload, (Json{{"x", 40}, {"y", 50}}));
    EXPECT_EQ(events[3].event, kWindowScaleChangedEvent);
    EXPECT_EQ(state("result").scale, 2.0);
    EXPECT_EQ(state("result").x, 40);
}

// The pages' listen and unlisten commands decide what reaches each window:
// a window whose page declared names hears only those, broadcast or meant
// for it; one that declared nothing hears everything.
TEST_F(WindowCommandsTest, PagesHearOnlyTheEventsTheyListenTo) {
    ASSERT_TRUE(shell_->create_window(page_context::WindowConfig{.label = "result", .visible = false}));
    const auto names = [this](const std::string& label) {
        std::vector<std::string> out;
        for (const auto& e : shell_->window_events(label)) out.push_back(e.event);
        return out;
    };
    // The id is kept because unlisten needs it later. Both registrations are made in the name of
    // "result"; main registers nothing and so stays unfiltered.
    const Json level_id = value("plugin:event|listen", {{"event", "bv:audio_level"}}, "result");
    value("plugin:event|listen", {{"event", "bv:state"}}, "result");
    value("plugin:event|emit", {{"event", "bv:audio_level"}, {"payload", 0.5}});
    value("plugin:event|emit", {{"event", "bv:settings_changed"}});
    value("plugin:event|emit", {{"event", "bv:state"}, {"payload", "idle"}});
    // The shell's own word to the window, which its page does not listen to.
    shell_->emit_to("result", std::string(kWindowFocusEvent), nullptr);
    value("plugin:event|emit_to", {{"target", "result"}, {"event", "bv:state"}, {"payload", "recording"}});
    // A page's event reaches the windows in a task of its own: one more call
    // runs after it.
    value("plugin:app|version");
    // The two bv:state entries are the broadcast "idle" and the addressed "recording". Main gets
    // all three broadcasts but not the event addressed to the result window.
    EXPECT_EQ(names("result"), (std::vector<std::string>{"bv:audio_level", "bv:state", "bv:state"}));
    EXPECT_EQ(names("main"), (std::vector<std::string>{"bv:audio_level", "bv:settings_changed", "bv:state"}));

    // Another window's id withdraws nothing; the result window's own does.
    value("plugin:event|unlisten", {{"event", "bv:audio_level"}, {"eventId", level_id}}, "main");
    // Still delivered, because the attempt by main left the registration alone. The 0.7 sent after
    // the window's own unlisten is not, so one more bv:audio_level is expected, not two.
    shell_->emit("bv:audio_level", 0.6);
    value("plugin:event|unlisten", {{"event", "bv:audio_level"}, {"eventId", level_id}}, "result");
    shell_->emit("bv:audio_level", 0.7);
    // bv:state is still registered at this point, so withdrawing bv:audio_level does not bring the
    // window back to hearing everything.
    EXPECT_EQ(names("result"), (std::vector<std::string>{"bv:audio_level", "bv:state", "bv:state", "bv:audio_level"}));

    // The window's registrations go with it: a new result window hears everything.
    shell_->close_window("result");
    ASSERT_TRUE(shell_->create_window(page_context::WindowConfig{.label = "result", .visible = false}));
    shell_->emit("bv:settings_changed", nullptr);
    // The list holds one entry, so the old window's record is gone along with its registrations,
    // although the label is the same.
    EXPECT_EQ(names("result"), (std::vector<std::string>{"bv:settings_changed"}));

    EXPECT_NE(error("plugin:event|listen", {{"event", ""}}, "result").find("`event`"), std::string::npos);
    EXPECT_NE(error("plugin:event|unlisten", {{"event", "bv:state"}}, "result").find("`eventId`"), std::string::npos);
}

TEST_F(WindowCommandsTest, SaveDialogProposesTheFileNameOfItsDefaultPath) {
    const auto folder = std::filesystem::temp_directory_path().string();
    struct Case {
        std::string command;
        std::string default_path;
        std::optional<std::string> initial_path;
        std::optional<std::string> proposed_name;
    };
    // A bare name has no folder to open in. A full path is split into folder and name. An existing
    // folder, or a path ending in a slash even if nothing is there, is a folder with no name to
    // propose. The open dialog gets its path whole.
    const std::vector<Case> cases = {
        {"save", "brimvale-diagnostics.md", std::nullopt, "brimvale-diagnostics.md"},
        {"save", "/home/u/exports/brimvale-settings-2026-12-18.json", "/home/u/exports", "brimvale-settings-2026-12-18.json"},
        {"save", folder, folder, std::nullopt},
        {"save", "/no/such/folder/", "/no/such/folder", std::nullopt},
        {"open", "/home/u/a.wav", "/home/u/a.wav", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.default_path);
        // The choice is scripted before the dialog opens, since call() blocks until it is answered
        // and would otherwise run into its time limit. Nothing chosen means the user cancelled,
        // which pages see as null and not as an error.
        shell_->script_dialog_choice(std::nullopt);
        EXPECT_EQ(call("plugin:dialog|" + c.command, {{"options", {{"defaultPath", c.default_path}}}}),
                  InvokeResult(Json(nullptr)));
        const auto request = shell_->dialog_requests().back();
        EXPECT_EQ(request.initial_path, c.initial_path);
        EXPECT_EQ(request.proposed_name, c.proposed_name);
    }
}

TEST_F(WindowCommandsTest, DialogsAnswerWhenTheUserChooses) {
    // Done by hand rather than through call(), which would block here: the test has to look at the
    // dialog while it is still open.
    auto promise = std::make_shared<std::promise<InvokeResult>>();
    auto answer = promise->get_future();
    shell_->dispatch_invoke(Invocation{"plugin:dialog|open",
                                       {{"title", "Pick audio"},
                                        {"multiple", true},
                                        {"filters", {{{"name", "Audio"}, {"extensions", {"wav", "mp3"}}}}}},
                                       "main",
                                       [promise](InvokeResult r) { promise->set_value(std::move(r)); }});
    // The dialog opens on the loop thread, so the test polls for it, a thousand times a
    // millisecond apart, before giving up.
    for (int i = 0; i < 1000 && shell_->open_dialogs() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(shell_->open_dialogs(), 1u);
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "answered before the user chose";
    // This answers the dialog that is already open. The scripted choices further down are given
    // first and picked up by the next dialog.
    shell_->script_dialog_paths(std::vector<std::string>{"/home/u/a.wav", "/home/u/b.mp3"});
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), InvokeResult(Json::array({"/home/u/a.wav", "/home/u/b.mp3"})));
    const auto request = shell_->dialog_requests().back();
    EXPECT_EQ(request.title, "Pick audio");
    EXPECT_TRUE(request.multiple);
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].extensions, (std::vector<std::string>{"wav", "mp3"}));

    shell_->script_dialog_choice(std::nullopt);
    EXPECT_EQ(call("plugin:dialog|open", {{"directory", true}}), InvokeResult(Json(nullptr)));
    EXPECT_EQ(shell_->dialog_requests().back().kind, FileDialogKind::Folder);
    shell_->script_dialog_choice("/tmp/out.txt");
    EXPECT_EQ(call("plugin:dialog|save", {{"title", "Save"}}), InvokeResult(Json("/tmp/out.txt")));
    // A dialog for one file cannot answer several.
    shell_->script_dialog_paths(std::vector<std::string>{"/a.wav", "/b.wav"});
    // Of the two scripted paths only the first is returned, as a single string and not as an array
    // of one.
    EXPECT_EQ(call("plugin:dialog|open", Json::object()), InvokeResult(Json("/a.wav")));
    EXPECT_FALSE(shell_->dialog_requests().back().multiple);
    EXPECT_NE(error("plugin:dialog|open", {{"filters", "audio"}}).find("`filters`"), std::string::npos);
}

TEST_F(WindowCommandsTest, MessageBoxAnswersTheButtonPressed) {
    struct Case {
        Json args;
        std::optional<MessageDialogAnswer> pressed;  // nothing: the box is closed
        std::string answer;
    };
    // Closing a box counts as its most cautious button: Ok when there is no other, Cancel where
    // the box has one, and No for YesNo. The last two rows also show the arguments being read from
    // inside `options`.
    const std::vector<Case> cases = {
        {{{"message", "Saved"}}, MessageDialogAnswer::Ok, "Ok"},
        {{{"message", "Saved"}}, std::nullopt, "Ok"},
        {{{"message", "Delete?"}, {"buttons", "OkCancel"}}, MessageDialogAnswer::Cancel, "Cancel"},
        {{{"message", "Delete?"}, {"buttons", "OkCancel"}}, std::nullopt, "Cancel"},
        {{{"message", "Delete?"}, {"buttons", "YesNo"}}, MessageDialogAnswer::Yes, "Yes"},
        {{{"message", "Delete?"}, {"buttons", "YesNo"}}, std::nullopt, "No"},
        // A button the box does not show counts as closing it.
        {{{"message", "Delete?"}, {"buttons", "YesNo"}}, MessageDialogAnswer::Ok, "No"},
        {{{"options", {{"message", "Keep?"}, {"buttons", "YesNoCancel"}}}}, MessageDialogAnswer::No, "No"},
        {{{"options", {{"message", "Keep?"}, {"buttons", "YesNoCancel"}}}}, std::nullopt, "Cancel"},
    };
    for (const auto& c : cases) {
        auto promise = std::make_shared<std::promise<InvokeResult>>();
        auto answer = promise->get_future();
        // The list of requests grows over the whole loop, so each case compares with its own
        // starting count.
        const auto before = shell_->message_requests().size();
        // The caller is "settings", though this test opens no such window: the grant goes by the
        // label.
        shell_->dispatch_invoke(Invocation{"plugin:dialog|message", c.args, "settings",
                                           [promise](InvokeResult r) { promise->set_value(std::move(r)); }});
        for (int i = 0; i < 1000 && shell_->open_message_dialogs() == 0; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(shell_->open_message_dialogs(), 1u) << c.args.dump();
        EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "answered before the user pressed";
        // True means that a box was open and took the answer; false means that the answer is kept
        // for the next box.
        EXPECT_TRUE(shell_->script_message_answer(c.pressed));
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(answer.get(), InvokeResult(Json(c.answer))) << c.args.dump();
        EXPECT_EQ(shell_->message_requests().size(), before + 1);
    }

    // An answer given before the box opens waits for it; title and kind reach the box.
    EXPECT_FALSE(shell_->script_message_answer(MessageDialogAnswer::Yes));
    // call() can be used here because the waiting answer is taken as soon as the box opens, so
    // nothing blocks.
    EXPECT_EQ(call("plugin:dialog|message",
                   {{"message", "Overwrite?"}, {"title", "Brimvale"}, {"kind", "warning"}, {"buttons", "YesNo"}}),
              InvokeResult(Json("Yes")));
    const auto box = shell_->message_requests().back();
    EXPECT_EQ(box.title, "Brimvale");
    EXPECT_EQ(box.message, "Overwrite?");
    EXPECT_EQ(box.kind, MessageDialogKind::Warning);
    EXPECT_EQ(box.buttons, MessageDialogButtons::YesNo);

    // Malformed boxes are refused at once and open nothing.
    const auto opened = shell_->message_requests().size();
    EXPECT_NE(error("plugin:dialog|message", Json::object()).find("`message`"), std::string::npos);
    EXPECT_NE(error("plugin:dialog|message", {{"message", 3}}).find("`message`"), std::string::npos);
    EXPECT_NE(error("plugin:dialog|message", {{"message", "x"}, {"kind", "fatal"}}).find("`kind`"), std::string::npos);
    EXPECT_NE(error("plugin:dialog|message", {{"message", "x"}, {"buttons", "Maybe"}}).find("`buttons`"),
              std::string::npos);
    EXPECT_EQ(shell_->message_requests().size(), opened);
    // The arguments are valid and the label merely begins like a granted one, so a grant check by
    // prefix would let this call through.
    EXPECT_EQ(error("plugin:dialog|message", {{"message", "x"}}, "settings2"),
              "Command plugin:dialog|message not allowed by ACL");
}

TEST_F(WindowCommandsTest, ProcessExitEndsTheLoopWithTheCode) {
    // The page still gets its null answer, so the reply has to go out before the loop ends.
    EXPECT_EQ(value("plugin:process|exit", {{"code", 3}}), nullptr);
    loop_.join();
    EXPECT_EQ(exit_code_, 3);
    // Gives TearDown a running loop to stop and join; joining the thread already joined above
    // would throw.
    loop_ = std::thread([this] { shell_->run(); });
}

TEST_F(WindowCommandsTest, ProcessRestartStartsTheProgramAgainThenEnds) {
    // Keeps a handle on the simulated platform after it is installed, so the test can make program
    // starts fail and later read what was started.
    std::shared_ptr<platform::sim::SimPlatform> sim;
    platform::install_platform(platform::sim::make_sim_platform(&sim));
    // The pid 5 is left over from an earlier start. It makes the last check meaningful, since a
    // restart that passed the arguments on unchanged would still say 5.
    keep_command_line({"/opt/brimvale/brimvale", "--minimized", "--wait-pid", "5"});
    const auto self = platform::current_platform().processes->self_pid();
    const auto exe = platform::current_platform().processes->current_exe();
    ASSERT_TRUE(exe);

    // The program cannot be started: nothing ends.
    sim->programs->refuse(exe->string(), ENOENT);
    EXPECT_NE(error("plugin:process|restart").find("restart failed: "), std::string::npos);
    EXPECT_TRUE(sim->programs->spawned().empty());
    EXPECT_EQ(value("plugin:app|version"), "0.1.0") << "the loop still runs";

    // Lifts the refusal, so the same command now succeeds: the new program is started and the loop
    // ends with code 0.
    sim->programs->refuse(exe->string(), std::nullopt);
    EXPECT_EQ(value("plugin:process|restart"), nullptr);
    loop_.join();
    EXPECT_EQ(exit_code_, 0);
    loop_ = std::thread([this] { shell_->run(); });
    const auto spawned = sim->programs->spawned();
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].program, exe->string());
    EXPECT_EQ(spawned[0].lookup, platform::ProgramLookup::LiteralPath);
    // The program path is not repeated among the arguments, --minimized is carried over, and the
    // value after --wait-pid changes from 5 to this process's own id instead of a second
    // --wait-pid being added.
    EXPECT_EQ(spawned[0].arguments,
              (std::vector<std::string>{"--minimized", "--wait-pid", std::to_string(self)}));
    // The kept command line lives outside the fixture, so it is emptied here to keep these
    // arguments from reaching later tests.
    keep_command_line({});
}

}  // namespace
}  // namespace brimvale::shell
