#pragma once
// The tray icon "bv_main": its picture (awake, asleep after three quiet
// minutes, awake with a red disc while recording), the full refresh of
// tooltip, picture and menu, and the thread that lets the picture fall
// asleep. Log target `brimvale_lib::tray`.

#include "hotkeys/hotkey_state.hpp"
#include "shell/tray_host.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

namespace brimvale::engine::residency {
class ModelBackend;
}  // namespace brimvale::engine::residency
namespace brimvale::engine::audio {
class Recorder;
}  // namespace brimvale::engine::audio

namespace brimvale::desktop::tray {

inline constexpr std::string_view kTrayId = "bv_main";
inline constexpr int kTrayPictureSize = 64;
inline constexpr std::size_t kTrayPictureBytes = kTrayPictureSize * kTrayPictureSize * 4;
// The picture sleeps once this long has passed since the last recording event.
inline constexpr std::chrono::seconds kTrayAsleepAfter{180};
// How often the refresh thread checks the picture.
inline constexpr std::chrono::seconds kTrayIconRefreshInterval{60};
// The recording disc: radius min(width, height) x 0.28, drawn only from 2 up.
inline constexpr double kRecordingDiscRadiusFactor = 0.28;
inline constexpr int kRecordingDiscMinRadius = 2;
inline constexpr std::array<std::uint8_t, 4> kRecordingDiscColour = {229, 62, 62, 255};

enum class TrayIconState : std::uint8_t { Awake = 0, Asleep = 1, Recording = 2 };

// "awake", "asleep", "recording".
std::string_view tray_icon_state_name(TrayIconState state);

// The awake and asleep pictures: 64 x 64 straight RGBA.
std::span<const std::uint8_t, kTrayPictureBytes> tray_icon_awake();
std::span<const std::uint8_t, kTrayPictureBytes> tray_icon_asleep();

// A picture `width` x `height` wrapped for the tray.
shell::TrayPicture icon_image(std::string name, int width, int height, std::span<const std::uint8_t> rgba);
// The awake picture with the red disc (centre width - r - 1, height - r - 1)
// painted over it; unchanged when r < 2 or the picture is empty.
shell::TrayPicture draw_recording_disc(shell::TrayPicture picture);
// The picture of `state`.
shell::TrayPicture tray_picture(TrayIconState state);

// Recording while `recorder` records; else Asleep once kTrayAsleepAfter has
// passed since the last recording event (its instant created with the instant of its
// first use), else Awake.
TrayIconState tray_icon_state(const engine::audio::Recorder& recorder);
// Records `state` as the drawn one, then sets its picture; a failure
// is logged as "tray set_icon failed: {}".
void set_tray_icon(shell::TrayHost& host, const std::string& id, TrayIconState state);
TrayIconState last_tray_icon_state();

// The tray host of this process (nothing until installed).
void install_tray_host(std::shared_ptr<shell::TrayHost> host);
std::shared_ptr<shell::TrayHost> tray_host();
// Whether the desktop shows the program's tray icon now: false without an
// installed host, before the icon exists, or where no notification area
// (StatusNotifier host) runs.
bool tray_icon_shown();

// Tooltip, picture and menu of "bv_main" from the current state (the
// recording from `recorder`, the pause from `hotkeys`, the model submenu
// from `backend`); every failure is a warning and the old content stays.
void refresh_indicators(engine::residency::ModelBackend& backend, const engine::audio::Recorder& recorder,
                        const hotkeys::HotkeyState& hotkeys);
// Listener of the three recording events: restarts the three-minute count
// and refreshes.
void on_recording_state_event(engine::residency::ModelBackend& backend, const engine::audio::Recorder& recorder,
                              const hotkeys::HotkeyState& hotkeys);
// One check of the refresh thread: redraws the picture when its state
// changed since the last drawing.
void tray_icon_refresh_tick(const engine::audio::Recorder& recorder);
// Starts the refresh thread (a check every kTrayIconRefreshInterval, for the
// life of the process, over `recorder`, which lives as long).
void start_tray_icon_refresh(const engine::audio::Recorder& recorder);

// Tests only: forgets the last recording event and the drawn state.
void reset_tray_icon_state_for_testing();

}  // namespace brimvale::desktop::tray
