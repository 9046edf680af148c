#pragma once
// The one entry through which the test bridge drives the simulation and reads
// it back, as JSON.

#include "platform/sim/sim_platform.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace brimvale::platform::sim {

// Runs one action and answers a small JSON result or an error text.
//   "key"                {"key": word, "down": bool}        press or release; answers {"keys_down"}
//   "mic"                {"wav": path, "device"?: name}     the device (default: the default one)
//                                                          plays the file, then silence; answers {"queued_ms"}
//   "mic_silence"        {"device"?}                         drop what is still queued
//   "mic_error"          {"error": text, "device"?}          running streams fail with the text
//   "mic_stall"          {"stalled": bool, "device"?}        stop or resume delivering
//   "add_microphone"     {"name", "default"?: bool}          plug in an input device (48 kHz mono,
//                                                          silent); answers {"id"}
//   "remove_microphone"  {"name"}                            unplug it (name or id); its streams fail,
//                                                          the first left becomes the default if it was
//   "focus"              {"window": title | null}            give the focus (null: to nobody)
//   "window"             {"title", "class", "pid"?, "focus"?, "fullscreen"?, "minimised"?}
//                                                          create a window, or change the one with
//                                                          that title ("class" not needed); answers {"id"}
//   "close_window"       {"window": title}
//   "clipboard"          {"text": text | null}               another program writes the clipboard
//   "process"            {"name"?, "exe"?, "running": bool}  start or end a simulated program
//                                                          (named after the exe's file name by default)
//   "current_exe"        {"exe": path | null}                the program's own executable from now on
//                                                          (null: the real one again)
//   "display"            {"kind": "display"} | {"kind": "device", "event": "connected"|"disconnected"}
//                                                          a hardware change; answers {"watched"}
//   "elevation"          {"answer": "accept"|"cancel"}       how the user answers the elevation prompt;
//                        {"supported": bool}, with or without "answer": whether the system has elevation
//                        (the running program's simulation starts without, as Linux)
//   "notification_click" {"id": n}                           the user clicks a notification
// An unknown action, a missing or mistyped field or a failing step answers an error.
tl::expected<nlohmann::json, std::string> handle_sim_action(SimPlatform& sim, std::string_view action,
                                                            const nlohmann::json& body);

// {"windows": [{"id", "title", "class", "pid", "focused", "typed"}], "clipboard": text | null,
//  "devices": [{"id", "name", "default", "rate", "channels", "queued_ms", "streams"}],
//  "keys_down": [word...], "muted": bool, "media": "none"|"playing"|"paused"|"stopped",
//  "notifications": [{"id", "title", "body"}],
//  "injected": [{"kind": "down"|"up", "key": word} | {"kind": "text", "text"}] (oldest first),
//  "opened": [what the desktop was asked to open], "spawned": [programs started, as named or by path]}
nlohmann::json sim_state(const SimPlatform& sim);

}  // namespace brimvale::platform::sim
