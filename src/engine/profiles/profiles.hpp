#pragma once
// Per-application profiles: which profile applies now (pinned, or matched by
// the program in the foreground), laying it over the settings as in-memory
// overrides for one dictation, and putting the previous values back.
// Nothing here writes settings.json; `profiles_list` belongs to the interface.
// Log target `brimvale_lib::engine::profiles`.

#include <nlohmann/json.hpp>

#include <memory>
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

// The profile laid over the settings for the dictations that start on it:
// which profile's overrides are applied now, what they replaced, and which
// dictation laid them. The program's is the one run() builds, which the
// recording start is handed; two overlays share nothing but the settings
// cache they both write to. Safe from any thread.
class ProfileOverlay {
public:
    ProfileOverlay();
    ~ProfileOverlay();
    ProfileOverlay(const ProfileOverlay&) = delete;
    ProfileOverlay& operator=(const ProfileOverlay&) = delete;

    // Lays the effective profile (when `profiles_enabled` and one applies)
    // over the settings for the dictation that is starting, and emits
    // `bv:profile_changed`. A record left by an earlier dictation is dropped
    // without restoring it; callers restore first.
    void apply_for_recording();

    // The profile of a dictation that is starting: puts back whatever an
    // earlier dictation on this overlay still has laid over the settings,
    // applies the effective profile (apply_for_recording) and answers the
    // handle that ends it. When the last copy of the handle is released the
    // overrides are put back, unless a newer dictation on this overlay has
    // replaced them meanwhile. Empty: no profile applied. The handle may
    // outlive the overlay.
    std::shared_ptr<void> begin_for_dictation();

    // Puts back what the applied profile replaced and emits
    // `bv:profile_changed` with no_profile_payload(). Does nothing (and emits
    // nothing) when no profile is applied. Safe to call more than once per
    // dictation.
    void restore();

    // Lays the applied profile's overrides over the settings once more (after
    // a settings write during the start of a dictation); nothing when none is
    // applied.
    void reapply();

    // True while a profile's overrides are applied.
    bool active() const;

private:
    struct Slot;
    // Shared with the handles begin_for_dictation answers, so that a handle
    // released late still finds the record it has to put back.
    std::shared_ptr<Slot> slot_;
};

}  // namespace brimvale::engine::profiles
