// The desktop portals without a desktop: the triggers the GlobalShortcuts
// portal is asked for, what a request's Response code means, the Request
// object a call is answered on, the keysyms the RemoteDesktop portal is sent,
// and which hotkey path the back ends' reports make the active one.

#include "hotkeys/hotkey_combo.hpp"
#include "hotkeys/hotkey_path.hpp"
#include "platform/linux/portal_client.hpp"
#include "platform/linux/portal_remote_desktop.hpp"
#include "shell/portal_global_shortcuts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brimvale {
namespace {

TEST(PortalTriggers, TheSettingsKeysBecomeThePortalsTriggerText) {
    struct Case {
        const char* hotkey;
        std::optional<std::string> trigger;
    };
    for (const auto& c : std::vector<Case>{
             {"ctrl+alt+b", "CTRL+ALT+b"},
             {"win+shift+f5", "SHIFT+LOGO+F5"},
             {"alt+space", "ALT+space"},
             {"ctrl+enter", "CTRL+Return"},
             {"ctrl+tab", "CTRL+Tab"},
             {"ctrl+7", "CTRL+7"},
             // Modifiers alone, CapsLock as a modifier and mouse buttons have
             // no trigger: the desktop asks the user instead.
             {"ctrl+alt", std::nullopt},
             {"capslock+r", std::nullopt},
             {"ctrl+mouse4", std::nullopt},
             {"middlemouse+alt", std::nullopt},
         }) {
        EXPECT_EQ(shell::portal_trigger(hotkeys::parse_hotkey_combo(c.hotkey)), c.trigger) << c.hotkey;
    }
}

// The cancel hotkey is bound only with a modifier: a bare key would be taken
// from every program all day.
TEST(PortalTriggers, TheCancelHotkeyIsBoundOnlyWithAModifier) {
    struct Case {
        const char* hotkey;
        std::optional<std::string> trigger;
    };
    for (const auto& c : std::vector<Case>{
             {"f8", std::nullopt},
             {"x", std::nullopt},
             {"shift+f8", "SHIFT+F8"},
             {"ctrl+alt+x", "CTRL+ALT+x"},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(shell::portal_cancel_trigger(hotkeys::parse_hotkey_combo(c.hotkey)), c.trigger) << c.hotkey;
    }
}

TEST(PortalTriggers, AcceleratorsBecomeTriggersWithTheirKeysymNames) {
    struct Case {
        const char* accelerator;
        const char* trigger;
    };
    for (const auto& c : std::vector<Case>{
             {"Ctrl+Shift+W", "CTRL+SHIFT+w"},
             {"Super+PageUp", "LOGO+Page_Up"},
             {"Alt+Backspace", "ALT+BackSpace"},
             {"Ctrl+Alt+Shift+Super+F24", "CTRL+ALT+SHIFT+LOGO+F24"},
             {"Ctrl+Down", "CTRL+Down"},
             {"Shift+Escape", "SHIFT+Escape"},
         }) {
        const auto parsed = shell::parse_accelerator(c.accelerator);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(shell::portal_trigger(*parsed), std::optional<std::string>(c.trigger)) << c.accelerator;
    }
}

TEST(PortalRequests, TheResponseCodeDecidesAndEveryFailureNamesTheMethod) {
    struct Case {
        std::uint32_t code;
        std::optional<std::string> error;
    };
    for (const auto& c : std::vector<Case>{
             {0, std::nullopt},
             {1, "BindShortcuts: cancelled by the user"},
             {2, "BindShortcuts: the desktop portal ended the request"},
             {7, "BindShortcuts: unknown response 7"},
         }) {
        const auto outcome = platform::linux::portal_response_outcome("BindShortcuts", c.code);
        EXPECT_EQ(outcome.has_value(), !c.error) << c.code;
        if (c.error && !outcome) {
            EXPECT_EQ(outcome.error(), *c.error);
        }
    }
}

TEST(PortalRequests, TheRequestPathIsTheSendersNameAndTheToken) {
    EXPECT_EQ(platform::linux::portal_request_path(":1.42", "brimvale_3"),
              "/org/freedesktop/portal/desktop/request/1_42/brimvale_3");
    EXPECT_NE(platform::linux::next_portal_token(), platform::linux::next_portal_token());
}

TEST(PortalTyping, TheTextIsSentAsTheKeysymsOfItsCharacters) {
    const auto syms = platform::linux::text_keysyms("aZ é\nЖ€\t");
    ASSERT_TRUE(syms) << syms.error();
    EXPECT_EQ(*syms, (std::vector<std::uint32_t>{'a', 'Z', ' ', 0xe9, 0xff0d, 0x6f6 /* Cyrillic_ZHE */, 0x20ac /* EuroSign */, 0xff09}));
    EXPECT_TRUE(platform::linux::text_keysyms("").value().empty());
}

TEST(HotkeyPaths, TheBestAvailablePathIsActiveOnWaylandAndThePollerOnX11) {
    using hotkeys::HotkeyPath;
    struct Case {
        bool wayland;
        bool portal;
        bool input_devices;
        HotkeyPath active;
    };
    for (const auto& c : std::vector<Case>{
             {false, true, true, HotkeyPath::X11Keyboard},
             {true, false, false, HotkeyPath::CompositorBindings},
             {true, false, true, HotkeyPath::InputDevices},
             {true, true, true, HotkeyPath::Portal},
             {true, true, false, HotkeyPath::Portal},
         }) {
        hotkeys::HotkeyPaths paths;
        paths.set_session(c.wayland);
        paths.set_available(HotkeyPath::InputDevices, c.input_devices);
        paths.set_portal_trigger("Ctrl+Alt+B", true);
        paths.set_available(HotkeyPath::Portal, c.portal);
        const auto report = paths.current();
        EXPECT_EQ(report.path, c.active) << c.wayland << c.portal << c.input_devices;
        EXPECT_EQ(report.trigger, c.active == HotkeyPath::Portal ? "Ctrl+Alt+B" : "");
    }
    // A portal that fails after it was bound gives its place up, trigger and all.
    hotkeys::HotkeyPaths paths;
    paths.set_session(true);
    paths.set_portal_trigger("Ctrl+Alt+B", true);
    paths.set_available(HotkeyPath::Portal, true);
    paths.set_available(HotkeyPath::Portal, false);
    EXPECT_EQ(paths.current().path, HotkeyPath::CompositorBindings);
    paths.set_available(HotkeyPath::Portal, true);
    EXPECT_EQ(paths.current().trigger, "");
    EXPECT_EQ(hotkeys::hotkey_path_name(HotkeyPath::InputDevices), "input_devices");
}

}  // namespace
}  // namespace brimvale
