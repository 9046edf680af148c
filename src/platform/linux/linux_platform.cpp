#include "platform/platform.hpp"

#include "log/log.hpp"
#include "platform/durable_write.hpp"
#include "platform/linux/portal_remote_desktop.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/linux/dbus_notifier.hpp"
#include "platform/linux/evdev_keyboard.hpp"
#include "platform/linux/ewmh_windows.hpp"
#include "platform/linux/gio_desktop_opener.hpp"
#include "platform/linux/inotify_file_watcher.hpp"
#include "platform/linux/linux_basic_services.hpp"
#include "platform/linux/linux_system_audio.hpp"
#include "platform/linux/posix_program_launcher.hpp"
#include "platform/linux/proc_reader.hpp"
#include "platform/linux/proc_system_facts.hpp"
#include "platform/linux/pulse_audio_devices.hpp"
#include "platform/linux/pulse_audio_output.hpp"
#include "platform/linux/secret_credential_store.hpp"
#include "platform/linux/udp_local_network.hpp"
#include "platform/linux/uinput_paste_keys.hpp"
#include "platform/linux/gdb_dump_writer.hpp"
#include "platform/linux/hardware_change_watch.hpp"
#include "platform/linux/screen_saver_watch.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/vulkan_gpu_query.hpp"
#include "platform/linux/wayland_clipboard.hpp"
#include "platform/linux/wayland_virtual_keyboard.hpp"
#include "platform/linux/x11_keyboard.hpp"
#include "platform/linux/xdg_app_icons.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "platform/linux/xtest_injector.hpp"
#include "platform/linux/hyprland_toplevels.hpp"
#include "platform/linux/sway_ipc.hpp"
#include "platform/linux/wayland_toplevels.hpp"
#include "platform/compositor_windows.hpp"

namespace brimvale::platform {
namespace {

// The RemoteDesktop portal's restore token, in a file of the user's state
// folder that only the user reads.
linux::RestoreTokens remote_desktop_tokens(std::shared_ptr<KnownFolderProvider> folders) {
    const auto file = [folders]() -> std::optional<std::filesystem::path> {
        const auto state = folders->folders().state_home;
        if (!state) return std::nullopt;
        return *state / "brimvale" / "remote_desktop_restore_token";
    };
    linux::RestoreTokens tokens;
    tokens.load = [file]() -> std::optional<std::string> {
        const auto path = file();
        if (!path) return std::nullopt;
        std::ifstream in(*path);
        std::string token;
        if (!in || !std::getline(in, token) || token.empty()) return std::nullopt;
        return token;
    };
    tokens.save = [file](const std::string& token) {
        const auto path = file();
        if (!path) return;
        std::error_code ec;
        std::filesystem::create_directories(path->parent_path(), ec);
        if (!ec) std::filesystem::permissions(path->parent_path(), std::filesystem::perms::owner_all, ec);
        if (auto r = write_file_durably(*path, token + "\n"); !r) {
            log::warn("brimvale_lib::platform::linux::portal_remote_desktop",
                      "the RemoteDesktop portal's restore token could not be stored: {}", r.error().message());
        }
    };
    return tokens;
}

}  // namespace

std::shared_ptr<GpuQuery> make_linux_gpu_query() { return std::make_shared<linux::VulkanGpuQuery>(); }

std::shared_ptr<Platform> make_linux_platform(const LinuxPlatformOptions& options) {
    // Shared connections; none of them connects before its first use (on a
    // Wayland session the compositor is asked once, here, for its globals).
    auto x11 = std::make_shared<linux::X11Connection>();
    auto pulse = std::make_shared<linux::PulseClient>();
    auto bus = std::make_shared<linux::SessionBus>();

    auto p = std::make_shared<Platform>();
    p->session = std::make_shared<linux::EnvDesktopSession>();
    const auto session = p->session->facts();
    // The hotkey's keys: X11's keymap, but on a Wayland session the input
    // devices where the user may read them (Xwayland's keymap reads every key
    // up over a Wayland window). Only the device folder is looked at here.
    const auto keys = linux::choose_hotkey_keys(
        session, session.wayland() ? linux::probe_input_devices() : linux::InputDeviceAccess{});
    if (keys.path == linux::HotkeyKeysPath::InputDevices) {
        p->keyboard = std::make_shared<linux::EvdevKeyboardState>();
    } else {
        p->keyboard = std::make_shared<linux::X11KeyboardState>(x11);
    }
    p->keyboard_note = keys.note;
    p->keyboard_reads_input_devices = keys.path == linux::HotkeyKeysPath::InputDevices;
    // The device is made at the first paste that asks for it.
    if (linux::uinput_writable()) {
        p->paste_keys = std::make_shared<linux::UinputPasteKeys>([] { return linux::create_uinput_keyboard(); });
    }
    // Text into native Wayland windows through the compositor's virtual
    // keyboard where it offers one; X11 (and Xwayland's windows) through XTest.
    // The logger does not exist yet: the typing logs its path at first use.
    // Without the virtual keyboard (GNOME, KDE Plasma) through the
    // RemoteDesktop portal, X11 where that fails.
    auto xtest = std::make_shared<linux::XTestInputInjector>(x11);
    p->known_folders = std::make_shared<linux::EnvKnownFolders>();
    const bool offered =
        session.wayland() && !options.hide_virtual_keyboard && linux::compositor_offers_virtual_keyboard();
    switch (linux::choose_typing_path(session, offered)) {
        case linux::TypingPath::WaylandVirtualKeyboard:
            p->input = std::make_shared<linux::WaylandVirtualKeyboard>(xtest);
            break;
        case linux::TypingPath::RemoteDesktopPortal:
            p->input = std::make_shared<linux::PortalRemoteDesktopTyping>(xtest, remote_desktop_tokens(p->known_folders));
            break;
        case linux::TypingPath::X11:
            p->input = xtest;
            break;
    }
    // The compositor's clipboard, which its native windows paste, where it
    // lets a program that is no window set it; Xwayland's clipboard else.
    if (linux::choose_clipboard_path(session, session.wayland() && linux::compositor_offers_data_control(
                                                                       std::chrono::milliseconds(1500))) ==
        linux::ClipboardPath::WaylandDataControl) {
        p->clipboard = std::make_shared<linux::WaylandClipboard>();
    } else {
        p->clipboard = std::make_shared<linux::X11Clipboard>();
    }
    // On a Wayland session the Xwayland windows through X11 and the native
    // ones through the compositor's toplevel list (sway's IPC adds their
    // processes), or off sway through Hyprland's IPC where it answers.
    auto ewmh = std::make_shared<linux::EwmhWindowSystem>(x11);
    if (session.wayland()) {
        const auto sway = linux::sway_socket_from_environment();
        const auto hyprland = sway ? std::nullopt : linux::answering_hyprland_socket_dir();
        std::shared_ptr<ToplevelSource> toplevels;
        if (hyprland) {
            toplevels = std::make_shared<linux::HyprlandToplevels>(*hyprland);
        } else {
            toplevels = std::make_shared<linux::WaylandToplevels>(sway);
        }
        p->windows = std::make_shared<CompositorWindowSystem>(ewmh, std::move(toplevels));
    } else {
        p->windows = ewmh;
    }
    p->processes = std::make_shared<linux::ProcProcesses>();
    p->audio = std::make_shared<linux::PulseAudioDevices>(pulse);
    p->audio_output = std::make_shared<linux::PulseAudioOutput>(pulse);
    p->system_audio = std::make_shared<linux::LinuxSystemAudio>(pulse, bus);
    p->credentials = std::make_shared<linux::SecretCredentialStore>(bus);
    p->autostart = std::make_shared<linux::XdgAutostart>();
    p->gpu = make_linux_gpu_query();
    p->notifier = std::make_shared<linux::DbusNotifier>(bus);
    p->file_watcher = std::make_shared<linux::InotifyFileWatcher>();
    p->extras = std::make_shared<linux::UnsupportedExtras>();
    p->system_facts = std::make_shared<linux::ProcSystemFacts>();
    p->opener = std::make_shared<linux::GioDesktopOpener>();
    p->icons = std::make_shared<linux::XdgAppIcons>(x11);
    p->programs = std::make_shared<linux::PosixProgramLauncher>();
    p->network = std::make_shared<linux::UdpLocalNetwork>();
    p->display_events = std::make_shared<linux::HardwareChangeWatch>();
    p->screen = std::make_shared<linux::ScreenSaverWatch>();
    p->dumps = std::make_shared<linux::GdbDumpWriter>();
    p->simulated = false;
    return p;
}

}  // namespace brimvale::platform
