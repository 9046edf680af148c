#pragma once
// The applied profile's overlay: the effective profile (profiles.hpp) laid
// over the settings as in-memory overrides for the dictations that start on
// it, and the previous values put back when they end. Nothing here writes
// settings.json. Log target `brimvale_lib::engine::profiles`.

#include <memory>

namespace brimvale::engine::profiles {

// The profile laid over the settings for the dictations that start on it:
// which profile's overrides are applied now, what they replaced, and which
// dictation laid them. The program's is the one the Program builds, which the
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
