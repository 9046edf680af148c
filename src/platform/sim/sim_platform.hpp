#pragma once
// The whole simulated platform, with its concrete parts exposed so tests and
// the test bridge can drive and inspect them.
//
// It starts as a desktop with one window, "Editor" (class "editor", owned by
// a simulated process "editor"), holding the focus, and one capture device,
// "Simulated Microphone" (48000 Hz, mono, f32), the default, silent until fed,
// and one output device, "Simulated Speakers", the default.

#include "platform/platform.hpp"
#include "platform/sim/sim_app_icons.hpp"
#include "platform/sim/sim_local_network.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_audio_output.hpp"
#include "platform/sim/sim_clipboard.hpp"
#include "platform/sim/sim_credential_store.hpp"
#include "platform/sim/sim_desktop_opener.hpp"
#include "platform/sim/sim_display_events.hpp"
#include "platform/sim/sim_screen_watch.hpp"
#include "platform/sim/sim_dump_writer.hpp"
#include "platform/sim/sim_file_watcher.hpp"
#include "platform/sim/sim_input_injector.hpp"
#include "platform/sim/sim_keyboard.hpp"
#include "platform/sim/sim_processes.hpp"
#include "platform/sim/sim_program_launcher.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/sim_system_audio.hpp"
#include "platform/sim/sim_system_facts.hpp"
#include "platform/sim/sim_windows.hpp"

#include <memory>
#include <string>

namespace brimvale::platform::sim {

inline constexpr std::string_view kEditorTitle = "Editor";
inline constexpr std::string_view kEditorClass = "editor";
inline constexpr std::string_view kMicrophoneName = "Simulated Microphone";
inline constexpr std::uint32_t kMicrophoneRate = 48000;
inline constexpr std::string_view kSpeakersName = "Simulated Speakers";

struct SimOptions {
    // Audio time runs on its own thread (the application running for real);
    // false: only SimAudio::advance moves it (deterministic unit tests).
    bool realtime_audio = true;
    // Watches also follow the real files (see SimFileWatcher).
    bool watch_real_files = true;
};

struct SimPlatform {
    std::shared_ptr<SimKeyboard> keyboard;
    std::shared_ptr<SimWindows> windows;
    std::shared_ptr<SimClipboard> clipboard;
    std::shared_ptr<SimInputInjector> input;
    // The simulated uinput device of the paste keys.
    std::shared_ptr<SimInputInjector> paste_keys;
    std::shared_ptr<SimProcesses> processes;
    std::shared_ptr<SimAudio> audio;
    std::shared_ptr<SimAudioOutput> audio_output;
    std::shared_ptr<SimSystemAudio> system_audio;
    std::shared_ptr<SimCredentialStore> credentials;
    std::shared_ptr<SimAutostart> autostart;
    std::shared_ptr<SimGpu> gpu;
    std::shared_ptr<SimNotifier> notifier;
    std::shared_ptr<SimFileWatcher> file_watcher;
    std::shared_ptr<SimKnownFolders> known_folders;
    std::shared_ptr<SimExtras> extras;
    std::shared_ptr<SimSystemFacts> system_facts;
    std::shared_ptr<SimDesktopOpener> opener;
    std::shared_ptr<SimAppIcons> icons;
    std::shared_ptr<SimProgramLauncher> programs;
    std::shared_ptr<SimLocalNetwork> network;
    std::shared_ptr<SimDisplayEvents> display_events;
    std::shared_ptr<SimScreenWatch> screen;
    std::shared_ptr<SimDumpWriter> dumps;
    std::shared_ptr<SimDesktopSession> session;

    WindowId editor_window = 0;   // the initial "Editor" window
    std::string microphone_id;    // the initial default capture device
    std::string speakers_id;      // the initial default output device
};

// A fresh simulation in its initial state.
std::shared_ptr<SimPlatform> make_sim(const SimOptions& options = {});

// The registry view of a simulation (simulated = true). The Platform keeps
// the simulation alive.
std::shared_ptr<Platform> platform_of(const std::shared_ptr<SimPlatform>& sim);

// Both in one step; `out`, when given, receives the simulation.
std::shared_ptr<Platform> make_sim_platform(std::shared_ptr<SimPlatform>* out = nullptr,
                                            const SimOptions& options = {});

}  // namespace brimvale::platform::sim
