#pragma once
// Per-application profiles: reading them from `profiles_list`, which profile
// applies now (pinned, or matched by the program in the foreground), and the
// setting overrides it stands for. Laying a profile over the settings for a
// dictation is ProfileOverlay's (profile_overlay.hpp). Nothing here writes
// settings.json; `profiles_list` belongs to the interface.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimvale::engine::profiles {

using Json = nlohmann::json;
using OverrideList = std::vector<std::pair<std::string, Json>>;

// The LLM part of a profile.
struct ProfileLlm {
    bool enabled = false;
    std::string mode = "improve";
    std::string translate_target;  // "none" clears the target, empty leaves it
};

// One element of `profiles_list` as read; a field of the wrong JSON type
// counts as missing and takes the default below.
struct Profile {
    std::string id;  // never empty
    std::string name;
    bool enabled = false;
    std::vector<std::string> match_exes;  // lower-cased
    bool override_asr = false;
    std::string service;
    std::string model;
    std::string transcribe_language = "auto";
    ProfileLlm llm;
};

enum class ProfileSource { Pinned, Matched };

struct EffectiveProfile {
    Profile profile;
    ProfileSource source = ProfileSource::Matched;
};

// "pinned" or "matched".
std::string_view source_name(ProfileSource source);

// The profiles of a `profiles_list` value, in array order. Anything but an
// array gives none; elements that are not objects or lack a non-empty string
// `id` are skipped.
std::vector<Profile> parse_profiles(const Json& list);

// The profile that applies now: the enabled profile pinned by
// `profiles_active_id`, else the first enabled profile listing the
// foreground program's exe name, else nothing. Reads the settings cache and
// the foreground window; `profiles_enabled` is the callers' business.
std::optional<EffectiveProfile> resolve_effective_profile();

// The same decision on given inputs (the pure part of the above).
std::optional<EffectiveProfile> resolve_effective_profile(const std::vector<Profile>& profiles,
                                                          const std::string& pinned_id,
                                                          const std::optional<std::string>& foreground_exe);

// The lower-cased file name of the foreground window's executable; nothing
// when no window has the focus, it names no process, or the process's image
// cannot be read.
std::optional<std::string> foreground_exe_name();

// The lower-cased file name of `path` (invalid UTF-8 replaced by U+FFFD).
std::string exe_file_name(const std::string& path);

// The setting overrides a profile stands for, in the order they are applied.
// A profile that names no recogniser (override_asr false, or an empty
// service) overrides neither `service` nor `engine`.
OverrideList build_profile_overrides(const Profile& profile);

// {"id": null, "name": null, "source": "none"}.
Json no_profile_payload();
// {"id", "name", "source"} of an effective profile.
Json profile_payload(const EffectiveProfile& effective);

}  // namespace brimvale::engine::profiles
