/*
 * Drives the simulated platform from JSON: an action name picks a handler from a table, and the
 * handler checks the body's fields, calls the matching simulated part and answers a JSON object or
 * an error text. Field readers return their errors as values, which the handlers wrap with the
 * action's name. Most checks come before the first change, so a refused action normally leaves the
 * simulation as it was. A separate function gathers the state of the parts into one JSON object
 * for inspection.
 */
#include "platform/sim/sim_control.hpp"

#include <functional>
#include <map>

namespace brimvale::platform::sim {
namespace {

using json = nlohmann::json;
using Answer = tl::expected<json, std::string>;

// Converts to Answer, so a handler can return it directly. A missing field reads like: sim action
// 'key': down is required.
tl::unexpected<std::string> bad(std::string_view action, std::string text) {
    return tl::unexpected<std::string>("sim action '" + std::string(action) + "': " + text);
}

// Field readers: nothing when absent; an error text when present with the wrong type.
tl::expected<std::optional<std::string>, std::string> opt_string(const json& body, const char* key) {
    // A null value and a body that is not an object both count as absent. Callers for whom null
    // has a meaning of its own, such as focus, test for the key themselves first.
    if (!body.is_object() || !body.contains(key) || body[key].is_null()) return std::optional<std::string>{};
    if (!body[key].is_string()) return tl::unexpected<std::string>(std::string(key) + " must be a string");
    return std::optional<std::string>{body[key].get<std::string>()};
}

tl::expected<std::string, std::string> req_string(const json& body, const char* key) {
    auto v = opt_string(body, key);
    if (!v) return tl::unexpected<std::string>(v.error());
    // The outer result carries a type error, the inner optional absence. An empty string passes,
    // so handlers that cannot use one check for it.
    if (!*v) return tl::unexpected<std::string>(std::string(key) + " is required");
    return **v;
}

// A JSON integer that is not negative (parsed JSON gives unsigned numbers,
// literals written in C++ give signed ones).
bool non_negative_integer(const json& v) {
    // The signed read happens only for integers not stored as unsigned: a literal 5 passes, -1
    // fails, and 1.0 fails because it is a floating-point number.
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

tl::expected<std::optional<bool>, std::string> opt_bool(const json& body, const char* key) {
    if (!body.is_object() || !body.contains(key) || body[key].is_null()) return std::optional<bool>{};
    if (!body[key].is_boolean()) return tl::unexpected<std::string>(std::string(key) + " must be a boolean");
    return std::optional<bool>{body[key].get<bool>()};
}

tl::expected<bool, std::string> req_bool(const json& body, const char* key) {
    if (!body.is_object() || !body.contains(key)) return tl::unexpected<std::string>(std::string(key) + " is required");
    // Unlike opt_bool, null is not taken as absent here but reported as the wrong type.
    if (!body[key].is_boolean()) return tl::unexpected<std::string>(std::string(key) + " must be a boolean");
    return body[key].get<bool>();
}

// The device named in the body, else the default device.
tl::expected<std::string, std::string> target_device(SimPlatform& sim, const json& body) {
    auto name = opt_string(body, "device");
    if (!name) return tl::unexpected<std::string>(name.error());
    for (const auto& d : sim.audio->devices()) {
        // With a name given, the first device whose name or id equals it is taken; without one,
        // the first marked as default.
        if (*name ? (d.name == **name || d.id == **name) : d.is_default) return d.id;
    }
    return tl::unexpected<std::string>(*name ? "no device named '" + **name + "'" : std::string("no default device"));
}

// Hands back a copy, or nothing when no device has the id, so callers must allow for a device that
// has gone.
std::optional<SimDeviceView> device_view(SimPlatform& sim, const std::string& id) {
    for (auto& d : sim.audio->devices()) {
        if (d.id == id) return d;
    }
    return std::nullopt;
}

std::uint64_t queued_ms(const SimDeviceView& d) {
    // Multiplies before dividing to keep short queues visible: 100 frames at 48000 Hz give 2 ms,
    // where dividing first would give 0. The zero check avoids a division by zero.
    return d.native.sample_rate == 0 ? 0 : d.queued_frames * 1000 / d.native.sample_rate;
}

Answer key(SimPlatform& sim, std::string_view action, const json& body) {
    auto word = req_string(body, "key");
    if (!word) return bad(action, word.error());
    auto down = req_bool(body, "down");
    if (!down) return bad(action, down.error());
    if (auto r = sim.keyboard->set_key(*word, *down); !r) return bad(action, r.error());
    // Answers the keys held after the change, so the caller sees the effect without asking for the
    // whole state.
    return json{{"keys_down", sim.keyboard->keys_down()}};
}

Answer mic(SimPlatform& sim, std::string_view action, const json& body) {
    auto wav = req_string(body, "wav");
    if (!wav) return bad(action, wav.error());
    auto id = target_device(sim, body);
    if (!id) return bad(action, id.error());
    if (auto r = sim.audio->play_file(*id, *wav); !r) return bad(action, r.error());
    // Looked up after play_file so that the answer includes the sound just queued; a device that
    // can no longer be found reports 0.
    auto view = device_view(sim, *id);
    return json{{"queued_ms", view ? queued_ms(*view) : 0}};
}

// A microphone plugged in: a new input device with that name (refused when
// one has it already, since the other actions find devices by name).
Answer add_microphone(SimPlatform& sim, std::string_view action, const json& body) {
    auto name = req_string(body, "name");
    if (!name) return bad(action, name.error());
    if (name->empty()) return bad(action, "name must not be empty");
    auto make_default = opt_bool(body, "default");
    if (!make_default) return bad(action, make_default.error());
    for (const auto& d : sim.audio->devices()) {
        if (d.name == *name) return bad(action, "a device named '" + *name + "' already exists");
    }
    // Only the name is set; the other fields of the spec keep their defaults.
    SimInputDeviceSpec spec;
    spec.name = *name;
    return json{{"id", sim.audio->add_device(std::move(spec), make_default->value_or(false))}};
}

// A microphone unplugged: its running streams fail; when it was the default,
// the first device left becomes the default, as a sound server picks one.
Answer remove_microphone(SimPlatform& sim, std::string_view action, const json& body) {
    auto name = req_string(body, "name");
    if (!name) return bad(action, name.error());
    for (const auto& d : sim.audio->devices()) {
        if (d.name == *name || d.id == *name) {
            sim.audio->remove_device(d.id);
            // Removing a device that was not the default leaves the default alone. With no device
            // left, the default is cleared.
            if (d.is_default) {
                const auto left = sim.audio->devices();
                sim.audio->set_default(left.empty() ? std::nullopt : std::optional<std::string>(left.front().id));
            }
            // Returning here ends the loop right after the removal, so only the first match is
            // unplugged and the list is not walked further.
            return json::object();
        }
    }
    return bad(action, "no device named '" + *name + "'");
}

// The simulated media player: "none", "playing", "paused" or "stopped".
Answer media(SimPlatform& sim, std::string_view action, const json& body) {
    auto state = req_string(body, "state");
    if (!state) return bad(action, state.error());
    // media_name() maps the same words back for sim_state(), so a new state has to be added in
    // both places.
    static const std::map<std::string, SimMediaState, std::less<>> states = {{"none", SimMediaState::NoPlayer},
                                                                             {"playing", SimMediaState::Playing},
                                                                             {"paused", SimMediaState::Paused},
                                                                             {"stopped", SimMediaState::Stopped}};
    const auto it = states.find(*state);
    if (it == states.end()) return bad(action, "state must be none, playing, paused or stopped");
    sim.system_audio->set_media(it->second);
    return json::object();
}

// The device is optional, as in the other microphone actions that use target_device(): without it
// the default one is silenced.
Answer mic_silence(SimPlatform& sim, std::string_view action, const json& body) {
    auto id = target_device(sim, body);
    if (!id) return bad(action, id.error());
    if (auto r = sim.audio->silence(*id); !r) return bad(action, r.error());
    return json::object();
}

Answer mic_error(SimPlatform& sim, std::string_view action, const json& body) {
    auto error = req_string(body, "error");
    // The field named error is the text handed to the streams; error.error() is the reader's
    // complaint that this field is missing or not a string.
    if (!error) return bad(action, error.error());
    auto id = target_device(sim, body);
    if (!id) return bad(action, id.error());
    if (auto r = sim.audio->break_streams(*id, *error); !r) return bad(action, r.error());
    return json::object();
}

Answer mic_stall(SimPlatform& sim, std::string_view action, const json& body) {
    // Required rather than assumed, since the same action both starts a stall (true) and ends it
    // (false).
    auto stalled = req_bool(body, "stalled");
    if (!stalled) return bad(action, stalled.error());
    auto id = target_device(sim, body);
    if (!id) return bad(action, id.error());
    if (auto r = sim.audio->stall(*id, *stalled); !r) return bad(action, r.error());
    return json::object();
}

Answer focus(SimPlatform& sim, std::string_view action, const json& body) {
    // The key must be present but may be null: null takes the focus from every window, while
    // leaving the key out is an error.
    if (!body.is_object() || !body.contains("window")) return bad(action, "window is required");
    auto title = opt_string(body, "window");
    if (!title) return bad(action, title.error());
    // Stays 0 when the title is null; sim_state() uses the same 0 for having no foreground window.
    WindowId target = 0;
    if (*title) {
        auto found = sim.windows->find_by_title(**title);
        if (!found) return bad(action, "no window titled '" + **title + "'");
        target = *found;
    }
    if (auto r = sim.windows->set_foreground(target); !r) return bad(action, r.error());
    return json{{"focused", target}};
}

// Creates the window, or changes the one with that title (then "class" may be left out).
Answer window(SimPlatform& sim, std::string_view action, const json& body) {
    auto title = req_string(body, "title");
    if (!title) return bad(action, title.error());
    // All three flags are read before a window is added, so a flag of the wrong type does not
    // leave a new window behind.
    auto fullscreen = opt_bool(body, "fullscreen");
    if (!fullscreen) return bad(action, fullscreen.error());
    auto minimised = opt_bool(body, "minimised");
    if (!minimised) return bad(action, minimised.error());
    auto focus = opt_bool(body, "focus");
    if (!focus) return bad(action, focus.error());
    auto existing = sim.windows->find_by_title(*title);
    WindowId id = 0;
    // For a window that exists, class and pid are not even read, so giving other values does not
    // change them.
    if (existing) {
        id = *existing;
    } else {
        auto cls = req_string(body, "class");
        if (!cls) return bad(action, cls.error());
        std::optional<std::uint32_t> pid;
        // Indexing is fine without another object check, because the title was already found in
        // the body. A missing or null pid is passed on as nothing.
        if (body.contains("pid") && !body["pid"].is_null()) {
            if (!non_negative_integer(body["pid"])) return bad(action, "pid must be a non-negative integer");
            pid = body["pid"].get<std::uint32_t>();
        }
        id = sim.windows->add_window(*title, *cls, pid);
    }
    // An absent flag leaves the window's setting alone, while false switches it off.
    if (*fullscreen) (void)sim.windows->set_fullscreen(id, **fullscreen);
    if (*minimised) (void)sim.windows->set_minimised(id, **minimised);
    // Focus works one way only: false does nothing and does not take the focus from a window that
    // has it.
    if (*focus && **focus) (void)sim.windows->set_foreground(id);
    return json{{"id", id}};
}

Answer close_window(SimPlatform& sim, std::string_view action, const json& body) {
    auto title = req_string(body, "window");
    if (!title) return bad(action, title.error());
    auto found = sim.windows->find_by_title(*title);
    if (!found) return bad(action, "no window titled '" + *title + "'");
    if (auto r = sim.windows->remove_window(*found); !r) return bad(action, r.error());
    return json::object();
}

Answer clipboard(SimPlatform& sim, std::string_view action, const json& body) {
    // Null is allowed and stands for content that is not text, which differs from an empty string,
    // so only a missing key is refused.
    if (!body.is_object() || !body.contains("text")) return bad(action, "text is required");
    auto text = opt_string(body, "text");
    if (!text) return bad(action, text.error());
    // Written as another program's content: it raises the change count, enters the history as
    // external and uses up no planned failure.
    sim.clipboard->set_external(*text);
    return json::object();
}

Answer process(SimPlatform& sim, std::string_view action, const json& body) {
    auto exe = opt_string(body, "exe");
    if (!exe) return bad(action, exe.error());
    // Without a name the program is named after its executable's file name.
    auto name = opt_string(body, "name");
    if (!name) return bad(action, name.error());
    // An exe of /opt/tools/player gives the name player. A path ending in a slash has no file name
    // and yields an empty one, which the next check refuses.
    if (!*name && *exe) *name = std::filesystem::path(**exe).filename().string();
    if (!*name || (*name)->empty()) return bad(action, "name or exe is required");
    auto running = req_bool(body, "running");
    if (!running) return bad(action, running.error());
    if (*running) {
        std::optional<std::filesystem::path> path;
        if (*exe) path = std::filesystem::path(**exe);
        return json{{"pid", sim.processes->start_process(**name, path)}};
    }
    // Ending goes by name alone; an exe given here serves only to derive a missing name.
    return json{{"ended", sim.processes->end_processes_named(**name)}};
}

// The program's own executable as the simulation reports it: a test gives one
// whose place it knows, so that what reads it does not depend on where the
// build lies. null brings back the real one.
Answer current_exe(SimPlatform& sim, std::string_view action, const json& body) {
    if (!body.is_object() || !body.contains("exe")) return bad(action, "exe is required");
    auto exe = opt_string(body, "exe");
    if (!exe) return bad(action, exe.error());
    if (*exe && (*exe)->empty()) return bad(action, "exe must not be empty");
    sim.processes->set_current_exe(*exe ? std::optional<std::filesystem::path>(**exe) : std::nullopt);
    return json::object();
}

Answer display(SimPlatform& sim, std::string_view action, const json& body) {
    auto kind = req_string(body, "kind");
    if (!kind) return bad(action, kind.error());
    // This kind needs no event field and ignores one that is given.
    if (*kind == "display") return json{{"watched", sim.display_events->display_changed()}};
    if (*kind != "device") return bad(action, "kind must be \"display\" or \"device\"");
    auto event = req_string(body, "event");
    if (!event) return bad(action, event.error());
    // Both words are checked because the call below only compares with "connected" and would take
    // any other word as a disconnection.
    if (*event != "connected" && *event != "disconnected") {
        return bad(action, "event must be \"connected\" or \"disconnected\"");
    }
    return json{{"watched", sim.display_events->device_changed(*event == "connected")}};
}

// {"supported": bool} gives the system elevation or takes it away;
// {"answer": "accept"|"cancel"} is the user's answer to the next prompts.
Answer elevation(SimPlatform& sim, std::string_view action, const json& body) {
    const bool has_supported = body.is_object() && body.contains("supported");
    if (has_supported && !body["supported"].is_boolean()) return bad(action, "supported must be a boolean");
    // Changes are made on a copy and stored at the end. Settings the body does not mention are
    // kept, and a bad answer returns before anything is stored, including a new supported value.
    auto state = sim.extras->state();
    if (has_supported) state.supported = body["supported"].get<bool>();
    // The answer may be left out only when supported is given, so an empty body fails with "answer
    // is required". Both can be set in one action.
    if (!has_supported || body.contains("answer")) {
        auto answer = req_string(body, "answer");
        if (!answer) return bad(action, answer.error());
        if (*answer != "accept" && *answer != "cancel") return bad(action, "answer must be \"accept\" or \"cancel\"");
        state.prompt_accepts = *answer == "accept";
    }
    sim.extras->set_state(std::move(state));
    return json::object();
}

Answer notification_click(SimPlatform& sim, std::string_view action, const json& body) {
    // The type is checked before reading, since get throws on a value that is not a number.
    if (!body.is_object() || !body.contains("id") || !non_negative_integer(body["id"])) {
        return bad(action, "id must be a non-negative integer");
    }
    const auto id = body["id"].get<NotificationId>();
    if (!sim.notifier->activate(id)) return bad(action, "no notification " + std::to_string(id));
    return json::object();
}

using Handler = Answer (*)(SimPlatform&, std::string_view, const json&);

// Built once, on first use. The transparent comparison std::less<> lets the lookup take a
// string_view without making a string. A new action needs its handler listed here to be reachable.
const std::map<std::string, Handler, std::less<>>& handlers() {
    static const std::map<std::string, Handler, std::less<>> table = {
        {"key", key},
        {"mic", mic},
        {"mic_silence", mic_silence},
        {"mic_error", mic_error},
        {"mic_stall", mic_stall},
        {"add_microphone", add_microphone},
        {"remove_microphone", remove_microphone},
        {"focus", focus},
        {"media", media},
        {"window", window},
        {"close_window", close_window},
        {"clipboard", clipboard},
        {"process", process},
        {"current_exe", current_exe},
        {"display", display},
        {"elevation", elevation},
        {"notification_click", notification_click},
    };
    return table;
}

std::string_view media_name(SimMediaState s) {
    switch (s) {
        case SimMediaState::NoPlayer: return "none";
        case SimMediaState::Playing: return "playing";
        case SimMediaState::Paused: return "paused";
        case SimMediaState::Stopped: return "stopped";
    }
    // Reached only by a value outside the enumerators, as each of the four returns above.
    return "none";
}

}  // namespace

// The action's name is passed on to the handler for its error texts; a name not in the table fails
// before the body is looked at.
tl::expected<nlohmann::json, std::string> handle_sim_action(SimPlatform& sim, std::string_view action,
                                                            const nlohmann::json& body) {
    const auto& table = handlers();
    auto it = table.find(action);
    if (it == table.end()) return tl::unexpected<std::string>("unknown sim action: " + std::string(action));
    return it->second(sim, action, body);
}

// Each part is read by its own call with no lock across them, so when other threads are at work
// the result may mix slightly different moments.
nlohmann::json sim_state(const SimPlatform& sim) {
    json state = json::object();
    // 0 replaces a missing foreground window, which lets the focused flag below be a plain
    // comparison of ids.
    const WindowId focused = sim.windows->foreground().value_or(0);
    json windows = json::array();
    for (const auto& w : sim.windows->windows()) {
        windows.push_back({{"id", w.info.id},
                           {"title", w.info.title},
                           {"class", w.info.class_name},
                           {"pid", w.info.pid ? json(*w.info.pid) : json(nullptr)},
                           {"focused", w.info.id == focused},
                           {"typed", w.typed}});
    }
    state["windows"] = std::move(windows);
    // Read through the inspection call, which uses up no planned failure; text() would do so and
    // could disturb the test being observed.
    auto text = sim.clipboard->current_text();
    state["clipboard"] = text ? json(*text) : json(nullptr);
    json devices = json::array();
    for (const auto& d : sim.audio->devices()) {
        devices.push_back({{"id", d.id},
                           {"name", d.name},
                           {"default", d.is_default},
                           {"rate", d.native.sample_rate},
                           {"channels", d.native.channels},
                           {"queued_ms", queued_ms(d)},
                           {"streams", d.running_streams}});
    }
    state["devices"] = std::move(devices);
    state["keys_down"] = sim.keyboard->keys_down();
    state["muted"] = sim.system_audio->muted();
    state["media"] = media_name(sim.system_audio->media());
    // The number of sounds started so far, including those still held or playing.
    state["sounds_played"] = sim.audio_output->played().size();
    json notes = json::array();
    for (const auto& n : sim.notifier->shown()) {
        notes.push_back({{"id", n.id}, {"title", n.content.title}, {"body", n.content.body}});
    }
    state["notifications"] = std::move(notes);
    json injected = json::array();
    for (const auto& e : sim.input->events()) {
        // Key events carry a "key" field and text events a "text" field, so a reader has to look
        // at "kind" first.
        switch (e.kind) {
            case InjectedEvent::Kind::KeyDown: injected.push_back({{"kind", "down"}, {"key", e.key}}); break;
            case InjectedEvent::Kind::KeyUp: injected.push_back({{"kind", "up"}, {"key", e.key}}); break;
            case InjectedEvent::Kind::Text: injected.push_back({{"kind", "text"}, {"text", e.text}}); break;
        }
    }
    state["injected"] = std::move(injected);
    state["opened"] = sim.opener->opened();
    json spawned = json::array();
    // Only the program of each entry is reported.
    for (const auto& p : sim.programs->spawned()) spawned.push_back(p.program);
    state["spawned"] = std::move(spawned);
    return state;
}

}  // namespace brimvale::platform::sim
