// The test bridge's entry into the simulation, and the platform registry.

#include "platform/platform.hpp"
#include "platform/sim/sim_control.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace brimvale::platform::sim {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Each test starts from its own simulation, so no window, key or device carries over. Audio runs
// on the manual clock and real files are not watched, which keeps the results independent of
// timing and of the machine's files.
class SimControl : public ::testing::Test {
protected:
    std::shared_ptr<SimPlatform> sim = make_sim(SimOptions{.realtime_audio = false, .watch_real_files = false});

    // Runs an action that has to succeed and returns its answer. On an error the test is marked
    // failed and a null answer comes back; reading a number or a string out of that then throws.
    // Tests that expect a refusal call handle_sim_action() themselves.
    json act(std::string_view action, const json& body) {
        auto r = handle_sim_action(*sim, action, body);
        EXPECT_TRUE(r) << action << ": " << (r ? "" : r.error());
        return r ? *r : json();
    }
};

TEST_F(SimControl, InitialStateIsOneFocusedEditorAndOneSilentMicrophone) {
    const json state = sim_state(*sim);
    ASSERT_EQ(state["windows"].size(), 1u);
    EXPECT_EQ(state["windows"][0]["title"], "Editor");
    EXPECT_EQ(state["windows"][0]["class"], "editor");
    EXPECT_EQ(state["windows"][0]["focused"], true);
    EXPECT_EQ(state["windows"][0]["typed"], "");
    EXPECT_TRUE(state["windows"][0]["pid"].is_number());
    ASSERT_EQ(state["devices"].size(), 1u);
    EXPECT_EQ(state["devices"][0]["name"], "Simulated Microphone");
    EXPECT_EQ(state["devices"][0]["default"], true);
    EXPECT_EQ(state["devices"][0]["rate"], 48000);
    EXPECT_EQ(state["devices"][0]["channels"], 1);
    EXPECT_EQ(state["devices"][0]["queued_ms"], 0);
    // An empty clipboard shows as null, while a window that received no text shows an empty
    // string.
    EXPECT_TRUE(state["clipboard"].is_null());
    EXPECT_TRUE(state["keys_down"].empty());
    EXPECT_EQ(state["media"], "none");
}

TEST_F(SimControl, HardwareWindowProcessAndPromptActions) {
    // Nothing watches yet: the change goes unnoticed.
    EXPECT_EQ(act("display", {{"kind", "display"}}), (json{{"watched", false}}));
    std::vector<std::string> seen;
    // From here the simulated hardware has a listener, which is what the watched field of the
    // answer reports. The first callback answers kind "display", the second kind "device", whose
    // event becomes the flag: "disconnected" arrives as false.
    ASSERT_TRUE(sim->display_events->start({[&] { seen.push_back("display"); },
                                            [&](bool on) { seen.push_back(on ? "connected" : "disconnected"); }}));
    EXPECT_EQ(act("display", {{"kind", "display"}}), (json{{"watched", true}}));
    act("display", {{"kind", "device"}, {"event", "disconnected"}});
    EXPECT_EQ(seen, (std::vector<std::string>{"display", "disconnected"}));
    EXPECT_FALSE(handle_sim_action(*sim, "display", {{"kind", "device"}, {"event", "plugged"}}));
    EXPECT_FALSE(handle_sim_action(*sim, "display", {{"kind", "monitor"}}));

    // A window is created, then changed by its title alone.
    const auto id = act("window", {{"title", "Game"}, {"class", "game"}, {"fullscreen", true}, {"focus", true}})["id"]
                        .get<WindowId>();
    EXPECT_EQ(sim->windows->foreground().value(), id);
    auto placement = sim->windows->window_placement(id).value();
    EXPECT_TRUE(placement.fullscreen);
    EXPECT_FALSE(placement.framed);
    // The title is the key: as a window called Game exists, this call changes it, returns the same
    // id and needs no class. A minimised window counts as not shown in its placement.
    EXPECT_EQ(act("window", {{"title", "Game"}, {"minimised", true}})["id"], id);
    EXPECT_FALSE(sim->windows->window_placement(id)->shown);
    EXPECT_FALSE(handle_sim_action(*sim, "window", {{"title", "Other"}}));  // a new window needs its class
    EXPECT_FALSE(handle_sim_action(*sim, "window", {{"title", "Game"}, {"fullscreen", "yes"}}));

    // A program named after its executable.
    act("process", {{"exe", "/opt/games/game"}, {"running", true}});
    // With just exe given, the process name is the last part of the path, so /opt/games/game runs
    // as game. Ending it by the same path answers with the number of processes ended.
    const auto listed = sim->processes->list().value();
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const ProcessInfo& p) { return p.name == "game"; }));
    EXPECT_EQ(act("process", {{"exe", "/opt/games/game"}, {"running", false}})["ended"], 1);
    EXPECT_FALSE(handle_sim_action(*sim, "process", {{"running", true}}));

    // The program's own executable, then the real one again.
    const auto real = sim->processes->current_exe().value();
    act("current_exe", {{"exe", "/usr/bin/true"}});
    EXPECT_EQ(sim->processes->current_exe().value(), std::filesystem::path("/usr/bin/true"));
    act("current_exe", {{"exe", nullptr}});
    EXPECT_EQ(sim->processes->current_exe().value(), real);

    // The prompt starts out as refused. The answer and supported fields are separate settings:
    // either may come alone, both may come together, and a body with neither is an error. Turning
    // support off leaves the answer as the cancel before it set it.
    EXPECT_FALSE(sim->extras->state().prompt_accepts);
    act("elevation", {{"answer", "accept"}});
    EXPECT_TRUE(sim->extras->state().prompt_accepts);
    act("elevation", {{"answer", "cancel"}});
    EXPECT_FALSE(sim->extras->state().prompt_accepts);
    EXPECT_FALSE(handle_sim_action(*sim, "elevation", {{"answer", "maybe"}}));
    act("elevation", {{"supported", false}});
    EXPECT_FALSE(sim->extras->state().supported);
    EXPECT_FALSE(sim->extras->state().prompt_accepts);
    act("elevation", {{"supported", true}, {"answer", "accept"}});
    EXPECT_TRUE(sim->extras->state().supported);
    EXPECT_TRUE(sim->extras->state().prompt_accepts);
    EXPECT_FALSE(handle_sim_action(*sim, "elevation", {{"supported", "yes"}}));
    EXPECT_FALSE(handle_sim_action(*sim, "elevation", json::object()));
}

TEST_F(SimControl, StateListsInjectionsOpenedTargetsAndStartedPrograms) {
    EXPECT_EQ(sim_state(*sim)["injected"], json::array());
    // Key names are recorded in lower case, so Ctrl and ctrl give the same name. Each call adds
    // one entry, in call order, and typed text is kept whole instead of being split into key
    // presses.
    ASSERT_TRUE(sim->input->key_down("Ctrl"));
    ASSERT_TRUE(sim->input->key_up("ctrl"));
    ASSERT_TRUE(sim->input->type_text("hé"));
    EXPECT_EQ(sim->opener->open("https://example.com"), kOpenSucceeded);
    ASSERT_TRUE(sim->programs->spawn("xterm", ProgramLookup::SearchPath));
    ASSERT_TRUE(sim->programs->spawn("/opt/tool", ProgramLookup::LiteralPath));
    // A refused start returns an error and leaves no entry in spawned, while the two successful
    // starts appear there with the name or path they were given.
    sim->programs->refuse("gedit", 2);
    EXPECT_FALSE(sim->programs->spawn("gedit", ProgramLookup::SearchPath));
    const json state = sim_state(*sim);
    EXPECT_EQ(state["injected"], json::parse(R"([{"kind":"down","key":"ctrl"},{"kind":"up","key":"ctrl"},
                                                 {"kind":"text","text":"hé"}])"));
    EXPECT_EQ(state["opened"], json::array({"https://example.com"}));
    EXPECT_EQ(state["spawned"], json::array({"xterm", "/opt/tool"}));
}

TEST_F(SimControl, KeyActionsPressAndRelease) {
    // A name without a side stands for the left key: ctrl is held as lctrl, and releasing ctrl
    // lets lctrl go again. Case does not matter in the action, and is_down() accepts the sideless
    // name too.
    EXPECT_EQ(act("key", {{"key", "ctrl"}, {"down", true}})["keys_down"], json::array({"lctrl"}));
    act("key", {{"key", "Shift"}, {"down", true}});
    EXPECT_TRUE(sim->keyboard->is_down("shift").value());
    act("key", {{"key", "ctrl"}, {"down", false}});
    EXPECT_EQ(sim_state(*sim)["keys_down"], json::array({"lshift"}));
}

TEST_F(SimControl, TypedTextShowsInTheWindowThatHadTheFocus) {
    act("window", {{"title", "Notes"}, {"class", "notes"}, {"pid", 4242}});
    // Text goes to the window focused at the moment of typing and stays with it, so moving the
    // focus back to Editor afterwards must not move the words. Editor stays first in the list
    // whichever window has the focus.
    act("focus", {{"window", "Notes"}});
    ASSERT_TRUE(sim->input->type_text("dictated words"));
    act("focus", {{"window", "Editor"}});
    const json state = sim_state(*sim);
    ASSERT_EQ(state["windows"].size(), 2u);
    EXPECT_EQ(state["windows"][0]["typed"], "");
    EXPECT_EQ(state["windows"][0]["focused"], true);
    EXPECT_EQ(state["windows"][1]["typed"], "dictated words");
    EXPECT_EQ(state["windows"][1]["pid"], 4242);

    act("focus", {{"window", nullptr}});
    // A null window leaves nothing focused, and foreground() then answers successfully with id 0,
    // which stands for no window.
    EXPECT_EQ(sim->windows->foreground().value(), 0u);
}

TEST_F(SimControl, MicActionQueuesTheFileOnTheDefaultDevice) {
    test::TempDir dir;
    test::write_wav(dir.path() / "one-second.wav", std::vector<float>(16000, 0.1f), 16000, 1);
    const json answer = act("mic", {{"wav", (dir.path() / "one-second.wav").string()}});
    EXPECT_NEAR(answer["queued_ms"].get<double>(), 1000.0, 1.0);
    EXPECT_NEAR(sim_state(*sim)["devices"][0]["queued_ms"].get<double>(), 1000.0, 1.0);

    std::size_t frames = 0;
    auto stream = sim->audio->open_capture(
        sim->microphone_id, {48000, 1, SampleFormat::F32},
        [&](const CaptureBlock& b) { frames += b.f32.size(); }, nullptr);
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->start());
    EXPECT_EQ(sim_state(*sim)["devices"][0]["streams"], 1);
    // 250 ms at 48 kHz deliver 12000 frames and leave 750 of the 1000 ms queued. The mic_silence
    // action then empties the queue at once, without the clock having to move.
    sim->audio->advance(250ms);
    EXPECT_NEAR(sim_state(*sim)["devices"][0]["queued_ms"].get<double>(), 750.0, 1.0);
    act("mic_silence", json::object());
    EXPECT_EQ(sim_state(*sim)["devices"][0]["queued_ms"], 0);
    EXPECT_EQ(frames, 12000u);
}

TEST_F(SimControl, OtherActionsChangeTheirPart) {
    act("clipboard", {{"text", "copied elsewhere"}});
    EXPECT_EQ(sim_state(*sim)["clipboard"], "copied elsewhere");
    act("clipboard", {{"text", nullptr}});
    EXPECT_TRUE(sim_state(*sim)["clipboard"].is_null());

    const auto pid = act("process", {{"name", "obs.exe"}, {"running", true}})["pid"].get<std::uint32_t>();
    EXPECT_TRUE(sim->processes->is_alive(pid));
    EXPECT_EQ(act("process", {{"name", "obs.exe"}, {"running", false}})["ended"], 1);
    EXPECT_FALSE(sim->processes->is_alive(pid));

    act("window", {{"title", "Popup"}, {"class", "popup"}, {"focus", true}});
    EXPECT_EQ(sim_state(*sim)["windows"][1]["focused"], true);
    act("close_window", {{"window", "Popup"}});
    EXPECT_EQ(sim_state(*sim)["windows"].size(), 1u);

    const auto id = sim->notifier->show({"Update", "Ready"}).value();
    bool clicked = false;
    // The handler may be set after the notification was shown. It runs inside the click action, so
    // clicked can be checked straight after it, and a clicked notification stays in the list.
    sim->notifier->on_activated([&](NotificationId) { clicked = true; });
    act("notification_click", {{"id", id}});
    EXPECT_TRUE(clicked);
    EXPECT_EQ(sim_state(*sim)["notifications"][0]["title"], "Update");

    act("media", {{"state", "playing"}});
    EXPECT_EQ(sim_state(*sim)["media"], "playing");
    EXPECT_EQ(sim_state(*sim)["sounds_played"], 0);
}

TEST_F(SimControl, MicErrorBreaksRunningStreams) {
    std::vector<std::string> errors;
    auto stream = sim->audio->open_capture(
        sim->microphone_id, {48000, 1, SampleFormat::F32}, [](const CaptureBlock&) {},
        [&](const std::string& e) { errors.push_back(e); });
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->start());
    // No device is named, so the error goes to the streams of the default microphone. Its text
    // reaches the error callback unchanged, which is checked after one step of the clock.
    act("mic_error", {{"error", "device unplugged"}});
    sim->audio->advance(10ms);
    EXPECT_EQ(errors, std::vector<std::string>{"device unplugged"});
}

TEST_F(SimControl, MicrophonesArePluggedInAndOut) {
    test::TempDir dir;
    test::write_wav(dir.path() / "half-second.wav", std::vector<float>(8000, 0.1f), 16000, 1);
    // A new microphone joins the end of the list and, without the default field, leaves the
    // present default in place. The id in the answer is what open_capture() takes further down.
    const auto usb = act("add_microphone", {{"name", "USB Microphone"}})["id"].get<std::string>();
    auto listed = sim->audio->input_devices().value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].id, usb);
    EXPECT_EQ(listed[1].name, "USB Microphone");
    EXPECT_FALSE(listed[1].is_default);
    // Sound goes to the device it is played into, by name.
    act("mic", {{"wav", (dir.path() / "half-second.wav").string()}, {"device", "USB Microphone"}});
    EXPECT_EQ(sim_state(*sim)["devices"][0]["queued_ms"], 0);
    EXPECT_NEAR(sim_state(*sim)["devices"][1]["queued_ms"].get<double>(), 500.0, 1.0);

    // A new default takes over; a stream of an unplugged device fails.
    const auto headset = act("add_microphone", {{"name", "Headset"}, {"default", true}})["id"].get<std::string>();
    EXPECT_EQ(sim->audio->default_input_device().value()->id, headset);
    std::vector<std::string> errors;
    auto stream = sim->audio->open_capture(
        usb, {48000, 1, SampleFormat::F32}, [](const CaptureBlock&) {}, [&](const std::string& e) { errors.push_back(e); });
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->start());
    act("remove_microphone", {{"name", "USB Microphone"}});
    sim->audio->advance(10ms);
    EXPECT_EQ(errors, std::vector<std::string>{"device disconnected"});

    // Unplugging the default makes the first device left the default.
    act("remove_microphone", {{"name", headset}});
    listed = sim->audio->input_devices().value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(sim->audio->default_input_device().value()->id, sim->microphone_id);
    act("remove_microphone", {{"name", "Simulated Microphone"}});
    // With the last microphone gone there is still no error, just an empty answer, which callers
    // must allow for.
    EXPECT_FALSE(sim->audio->default_input_device().value().has_value());
}

TEST_F(SimControl, BadActionsAnswerErrorsAndChangeNothing) {
    struct Case {
        const char* action;
        json body;
        const char* error_part;
    };
    // The cases cover an unknown action, missing fields, wrong types and values that name nothing.
    // A body that is not an object, such as the array given to key, is treated as one with no
    // fields. State words are matched exactly: Playing with a capital is refused. The error_part
    // is a fragment, so the rest of a message is free to change.
    const std::vector<Case> cases = {
        {"teleport", json::object(), "unknown sim action: teleport"},
        {"key", {{"key", "ctrl"}}, "down is required"},
        {"key", {{"key", 5}, {"down", true}}, "key must be a string"},
        {"key", {{"key", "hyper"}, {"down", true}}, "unknown key: hyper"},
        {"focus", {{"window", "Nowhere"}}, "no window titled 'Nowhere'"},
        {"focus", json::object(), "window is required"},
        {"mic", json::object(), "wav is required"},
        {"mic", {{"wav", "/no/such/file.wav"}}, "cannot open sound file"},
        {"mic", {{"wav", "/x.wav"}, {"device", "Other Mic"}}, "no device named 'Other Mic'"},
        {"window", {{"title", "T"}}, "class is required"},
        {"window", {{"title", "T"}, {"class", "c"}, {"pid", -1}}, "pid must be a non-negative integer"},
        {"clipboard", json::object(), "text is required"},
        {"notification_click", {{"id", 77}}, "no notification 77"},
        {"key", json::array(), "key is required"},
        {"media", json::object(), "state is required"},
        {"media", {{"state", "Playing"}}, "state must be none, playing, paused or stopped"},
        {"add_microphone", json::object(), "name is required"},
        {"add_microphone", {{"name", ""}}, "name must not be empty"},
        {"add_microphone", {{"name", "Simulated Microphone"}}, "a device named 'Simulated Microphone' already exists"},
        {"add_microphone", {{"name", "USB"}, {"default", "yes"}}, "default must be a boolean"},
        {"remove_microphone", {{"name", "USB"}}, "no device named 'USB'"},
        {"current_exe", json::object(), "exe is required"},
        {"current_exe", {{"exe", ""}}, "exe must not be empty"},
        {"current_exe", {{"exe", 3}}, "exe must be a string"},
    };
    // An action has to check its whole body before it changes anything. A window with pid -1 or a
    // microphone with default "yes" could otherwise leave a half-made entry behind, and the
    // comparison with this snapshot after the last case would show it.
    const json before = sim_state(*sim);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action + std::string(" ") + c.body.dump());
        auto r = handle_sim_action(*sim, c.action, c.body);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
    EXPECT_EQ(sim_state(*sim), before);
}

TEST(PlatformRegistry, InstalledPlatformIsCurrentAndEarlierReferencesStayValid) {
    std::shared_ptr<SimPlatform> first_sim;
    install_platform(make_sim_platform(&first_sim, SimOptions{.realtime_audio = false, .watch_real_files = false}));
    // This reference is held across the next install. Code that keeps one must be able to go on
    // using it after a replacement, so installing a platform must not destroy the one before it.
    Platform& first = current_platform();
    EXPECT_TRUE(first.simulated);
    EXPECT_EQ(first.windows->foreground().value(), first_sim->editor_window);

    std::shared_ptr<SimPlatform> second_sim;
    install_platform(make_sim_platform(&second_sim, SimOptions{.realtime_audio = false, .watch_real_files = false}));
    // The registry is asked again here, as first still refers to the replaced platform and text
    // typed through it lands in the first simulation.
    ASSERT_TRUE(current_platform().input->type_text("to the second"));
    EXPECT_EQ(second_sim->windows->typed(second_sim->editor_window), "to the second");
    // The replaced platform still works through the old reference.
    ASSERT_TRUE(first.input->type_text("to the first"));
    EXPECT_EQ(first_sim->windows->typed(first_sim->editor_window), "to the first");
}

}  // namespace
}  // namespace brimvale::platform::sim
