#pragma once
// What the profile editor offers for `match_exes`: the open windows and the
// running programs, with their icons as PNG data URLs, and the program in
// the foreground. Log target `brimvale_lib::engine::profiles`.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::profiles {

struct WindowTarget {
    std::string title;
    std::string exe;  // lower-cased file name
    std::optional<std::string> icon;
};

struct ProcessTarget {
    std::string exe;  // lower-cased file name
    std::optional<std::string> icon;
};

struct CapturableTargets {
    std::vector<WindowTarget> windows;
    std::vector<ProcessTarget> processes;
};

// Every managed top-level window with a title that belongs to another
// process whose executable can be read (in the window manager's order), and
// the running programs with a readable executable, one entry per exe name
// (sorted by it). Each executable's icon is extracted and encoded at most
// once per call. Blocking: reads the window system, /proc and icon files.
CapturableTargets list_capturable_targets_blocking();

// {"windows": [{title, exe, icon}], "processes": [{exe, icon}]}.
nlohmann::json capturable_targets_json(const CapturableTargets& targets);

// The foreground program's exe name, or nothing when no program is known or
// it is this application itself.
std::optional<std::string> capture_foreground_exe();

}  // namespace brimvale::engine::profiles
