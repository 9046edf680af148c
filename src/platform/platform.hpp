#pragma once
// The registry of platform services. Logic reaches the operating system only
// through current_platform(), so a test or the automated-run mode can put the
// simulation in its place.

#include "platform/audio_devices.hpp"
#include "platform/audio_output.hpp"
#include "platform/app_icons.hpp"
#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/credential_store.hpp"
#include "platform/desktop_session.hpp"
#include "platform/desktop_opener.hpp"
#include "platform/display_events.hpp"
#include "platform/screen_watch.hpp"
#include "platform/dump_writer.hpp"
#include "platform/file_system.hpp"
#include "platform/file_watcher.hpp"
#include "platform/gpu_query.hpp"
#include "platform/input_injector.hpp"
#include "platform/keyboard_state.hpp"
#include "platform/known_folders.hpp"
#include "platform/local_network.hpp"
#include "platform/notifier.hpp"
#include "platform/processes.hpp"
#include "platform/program_launcher.hpp"
#include "platform/system_audio_control.hpp"
#include "platform/system_extras.hpp"
#include "platform/system_facts.hpp"
#include "platform/window_system.hpp"

#include <memory>
#include <string>

namespace brimvale::platform {

// One implementation of every service. All members are set.
struct Platform {
    std::shared_ptr<KeyboardState> keyboard;
    std::shared_ptr<InputInjector> input;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<WindowSystem> windows;
    std::shared_ptr<Processes> processes;
    std::shared_ptr<AudioDevices> audio;
    std::shared_ptr<AudioOutput> audio_output;
    std::shared_ptr<SystemAudioControl> system_audio;
    std::shared_ptr<CredentialStore> credentials;
    std::shared_ptr<Autostart> autostart;
    std::shared_ptr<GpuQuery> gpu;
    std::shared_ptr<Notifier> notifier;
    std::shared_ptr<FileWatcher> file_watcher;
    std::shared_ptr<KnownFolderProvider> known_folders;
    std::shared_ptr<SystemExtras> extras;
    std::shared_ptr<SystemFacts> system_facts;
    std::shared_ptr<DesktopOpener> opener;
    std::shared_ptr<AppIcons> icons;
    std::shared_ptr<ProgramLauncher> programs;
    std::shared_ptr<LocalNetwork> network;
    std::shared_ptr<DisplayEvents> display_events;
    std::shared_ptr<ScreenWatch> screen;
    std::shared_ptr<DumpWriter> dumps;
    std::shared_ptr<DesktopSession> session;
    bool simulated = false;
    // Optional: nothing means the real file system (see file_system.hpp).
    std::shared_ptr<FileSystem> file_system;
    // Optional: the paste shortcuts through a keyboard device of this
    // program's own, for the settings' opt-in (paste_through_uinput);
    // nothing where no such device can be made (see uinput_paste_keys.hpp).
    std::shared_ptr<InputInjector> paste_keys;
    // How the hotkey reads the keys on this session and what the user can do
    // for a better way; logged at start (empty: nothing to say).
    std::string keyboard_note;
    // Whether `keyboard` reads the kernel's input devices (a Wayland session
    // whose user may read them), so the hotkey reaches every window.
    bool keyboard_reads_input_devices = false;
};

// The installed platform. When none was installed, the Linux platform is
// installed on first use. Safe from any thread.
Platform& current_platform();

// Installs `platform` for the whole process; done once at start-up, again by
// tests. A replaced platform is kept alive until the process ends, so a
// reference obtained from current_platform() earlier never dangles.
// REQUIRES: every member of `platform` is set.
void install_platform(std::shared_ptr<Platform> platform);

// The real services of this machine. Constructing it touches nothing: the X11
// display, the sound server and the session bus are reached on first use, and
// their absence is answered as errors by the calls that need them.
struct LinuxPlatformOptions {
    // Typing as on a Wayland desktop whose compositor offers no virtual
    // keyboard (an automated run's knob).
    bool hide_virtual_keyboard = false;
};
std::shared_ptr<Platform> make_linux_platform(const LinuxPlatformOptions& options = {});

// This machine's Vulkan adapter list alone (what make_linux_platform() puts
// in `gpu`), for an automated run that simulates everything else.
std::shared_ptr<GpuQuery> make_linux_gpu_query();

}  // namespace brimvale::platform
