/*
 * Decides which picture the tray icon shows, draws it and sends it to the installed host with the
 * tooltip and the menu. A recording event stores its instant and refreshes all three; a background
 * thread re-checks the state at intervals, because falling asleep comes from time passing and not
 * from an event. The last event, the last drawn state and the host are shared between threads, so
 * each has its own lock or is atomic.
 */
#include "desktop/tray/tray_icon.hpp"

#include "desktop/tray/tray_clock.hpp"
#include "desktop/tray/tray_menu.hpp"
#include "engine/audio/audio_state.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

namespace brimvale::desktop::tray {

// Generated at build time from awake.png and asleep.png beside this file.
extern const std::array<std::uint8_t, kTrayPictureBytes> kTrayIconAwakeRgba;
extern const std::array<std::uint8_t, kTrayPictureBytes> kTrayIconAsleepRgba;

namespace {

constexpr auto kLogTarget = "brimvale_lib::tray";

// The instant of the last recording event.
std::shared_mutex last_event_mutex;
// Empty until the first recording event or the first question about the state, whichever comes
// first.
std::optional<TrayInstant> last_recording_event;

// The state whose picture the tray shows.
std::atomic<std::uint8_t> last_drawn_state{static_cast<std::uint8_t>(TrayIconState::Awake)};

std::mutex host_mutex;
std::shared_ptr<shell::TrayHost> installed_host;

// Gives the instant of the last event and starts the count at the present time if there was none,
// so the icon begins awake. The value is tested again under the exclusive lock, since another
// thread may have set it after the shared lock was released.
TrayInstant last_recording_event_instant() {
    {
        std::shared_lock read(last_event_mutex);
        if (last_recording_event) return *last_recording_event;
    }
    std::unique_lock write(last_event_mutex);
    if (!last_recording_event) last_recording_event = tray_now();
    return *last_recording_event;
}

}  // namespace

std::string_view tray_icon_state_name(TrayIconState state) {
    switch (state) {
        case TrayIconState::Awake: return "awake";
        case TrayIconState::Asleep: return "asleep";
        case TrayIconState::Recording: return "recording";
    }
    return "awake";
}

std::span<const std::uint8_t, kTrayPictureBytes> tray_icon_awake() { return kTrayIconAwakeRgba; }
std::span<const std::uint8_t, kTrayPictureBytes> tray_icon_asleep() { return kTrayIconAsleepRgba; }

shell::TrayPicture icon_image(std::string name, int width, int height, std::span<const std::uint8_t> rgba) {
    return {std::move(name), width, height, std::vector<std::uint8_t>(rgba.begin(), rgba.end())};
}

// Paints a filled disc into the bottom right corner. A picture that is too small for it, or whose
// buffer does not match its dimensions, is returned unchanged, which keeps the writes below inside
// the buffer.
shell::TrayPicture draw_recording_disc(shell::TrayPicture picture) {
    const int r = static_cast<int>(std::min(picture.width, picture.height) * kRecordingDiscRadiusFactor);
    const auto expected = static_cast<std::size_t>(std::max(picture.width, 0)) *
                          static_cast<std::size_t>(std::max(picture.height, 0)) * 4;
    if (r < kRecordingDiscMinRadius || expected == 0 || picture.rgba.size() != expected) return picture;
    // Puts the disc against the last column and row: width 32 and radius 8 give centre 23, so it
    // covers columns 15 to 31.
    const int cx = picture.width - r - 1;
    const int cy = picture.height - r - 1;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > r * r) continue;
            // Four bytes per pixel, row after row: x 2, y 1 at width 32 starts at byte (32 + 2) *
            // 4 = 136. The pixel is replaced, not blended.
            const auto offset = (static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) +
                                 static_cast<std::size_t>(x)) * 4;
            std::copy(kRecordingDiscColour.begin(), kRecordingDiscColour.end(), picture.rgba.begin() + offset);
        }
    }
    return picture;
}

shell::TrayPicture tray_picture(TrayIconState state) {
    const std::string name(tray_icon_state_name(state));
    switch (state) {
        case TrayIconState::Asleep: return icon_image(name, kTrayPictureSize, kTrayPictureSize, tray_icon_asleep());
        case TrayIconState::Recording:
            return draw_recording_disc(icon_image(name, kTrayPictureSize, kTrayPictureSize, tray_icon_awake()));
        case TrayIconState::Awake: break;
    }
    return icon_image(name, kTrayPictureSize, kTrayPictureSize, tray_icon_awake());
}

// Recording takes precedence over the elapsed time. Only whole seconds count, so with a limit of
// 180 s the icon is still awake after 179.9 s.
TrayIconState tray_icon_state(const engine::audio::Recorder& recorder) {
    if (recorder.is_recording()) return TrayIconState::Recording;
    const auto since = last_recording_event_instant();
    return whole_seconds_between(since, tray_now()) >= kTrayAsleepAfter.count() ? TrayIconState::Asleep
                                                                                  : TrayIconState::Awake;
}

TrayIconState last_tray_icon_state() { return static_cast<TrayIconState>(last_drawn_state.load()); }

void set_tray_icon(shell::TrayHost& host, const std::string& id, TrayIconState state) {
    last_drawn_state.store(static_cast<std::uint8_t>(state));
    if (auto set = host.set_icon(id, tray_picture(state)); !set) {
        log::warn(kLogTarget, "tray set_icon failed: {}", set.error());
    }
}

void install_tray_host(std::shared_ptr<shell::TrayHost> host) {
    std::lock_guard lock(host_mutex);
    installed_host = std::move(host);
}

// Returns a shared reference, so a host replaced meanwhile stays alive until the caller is done
// with it.
std::shared_ptr<shell::TrayHost> tray_host() {
    std::lock_guard lock(host_mutex);
    return installed_host;
}

bool tray_icon_shown() {
    const auto host = tray_host();
    return host && host->shown(std::string(kTrayId));
}

// Updates tooltip, picture and menu independently: a failure is logged and the next step still
// runs. The picture is sent even if its state has not changed.
void refresh_indicators(engine::residency::ModelBackend& backend, const engine::audio::Recorder& recorder,
                        const hotkeys::HotkeyState& hotkeys) {
    const std::string id(kTrayId);
    const auto host = tray_host();
    if (!host || !host->exists(id)) {
        log::warn(kLogTarget, "refresh_indicators: tray '{}' not found", id);
        return;
    }
    if (auto set = host->set_tooltip(id, build_tray_tooltip(recorder, hotkeys)); !set) {
        log::warn(kLogTarget, "refresh_indicators: set_tooltip failed: {}", set.error());
    }
    set_tray_icon(*host, id, tray_icon_state(recorder));
    if (auto set = host->set_menu(id, build_menu(backend, recorder, hotkeys)); !set) {
        log::warn(kLogTarget, "refresh_indicators: set_menu failed: {}", set.error());
    }
}

void on_recording_state_event(engine::residency::ModelBackend& backend, const engine::audio::Recorder& recorder,
                              const hotkeys::HotkeyState& hotkeys) {
    {
        // This lock must be released before the refresh, which reads the same instant through
        // tray_icon_state; the mutex is not recursive, so holding it would deadlock.
        std::unique_lock write(last_event_mutex);
        last_recording_event = tray_now();
    }
    refresh_indicators(backend, recorder, hotkeys);
}

// Redraws only when the state differs from the last one drawn. A missing tray is passed over
// silently, as this runs again and again.
void tray_icon_refresh_tick(const engine::audio::Recorder& recorder) {
    const std::string id(kTrayId);
    const auto host = tray_host();
    if (!host || !host->exists(id)) return;
    const auto state = tray_icon_state(recorder);
    if (state != last_tray_icon_state()) set_tray_icon(*host, id, state);
}

// The thread has no way to stop, so the recorder must live as long as the process. The first check
// comes after one full interval.
void start_tray_icon_refresh(const engine::audio::Recorder& recorder) {
    std::thread([&recorder] {
        for (;;) {
            std::this_thread::sleep_for(kTrayIconRefreshInterval);
            tray_icon_refresh_tick(recorder);
        }
    }).detach();
}

void reset_tray_icon_state_for_testing() {
    {
        std::unique_lock write(last_event_mutex);
        last_recording_event.reset();
    }
    last_drawn_state.store(static_cast<std::uint8_t>(TrayIconState::Awake));
}

}  // namespace brimvale::desktop::tray
