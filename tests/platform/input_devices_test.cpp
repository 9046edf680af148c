// The hotkey's keys read from the kernel's input devices, and the paste keys
// sent through a uinput device of our own, without the devices: the reader is
// fed the kernel's input_event records through pipes (one per device), a
// device folder of plain files stands in for /dev/input, and the paste keys
// are written into a pipe.

#include "platform/keys.hpp"
#include "platform/linux/evdev_keyboard.hpp"
#include "platform/linux/evdev_keys.hpp"
#include "platform/linux/uinput_paste_keys.hpp"
#include "text_insertion/clipboard_strategy.hpp"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace brimvale::platform::linux {
namespace {

using namespace std::chrono_literals;
using Wait = KeyboardState::InputWait;

// One stand-in device: what the test writes into `in` the reader reads.
struct FakeDevice {
    UniqueFd in;
    std::unique_ptr<InputEventSource> source;

    FakeDevice() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        in = UniqueFd(fds[1]);
        source = raw_event_source(UniqueFd(fds[0]));
    }

    void send(unsigned type, unsigned code, int value) {
        input_event ev{};
        ev.type = static_cast<decltype(ev.type)>(type);
        ev.code = static_cast<decltype(ev.code)>(code);
        ev.value = value;
        ASSERT_EQ(::write(in.get(), &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    }
    // A key event and the report that ends it, as a device sends them.
    void key(unsigned code, int value) {
        send(EV_KEY, code, value);
        send(EV_SYN, SYN_REPORT, 0);
    }
};

std::vector<std::string> down(EvdevKeyboardState& keys) {
    auto snap = keys.snapshot();
    EXPECT_TRUE(snap) << snap.error();
    return snap ? snap->down_words() : std::vector<std::string>{};
}

using Words = std::vector<std::string>;

// An empty device folder of its own, removed afterwards.
struct DeviceFolder {
    std::filesystem::path path;
    DeviceFolder() {
        std::string templ = (std::filesystem::temp_directory_path() / "bv-input-XXXXXX").string();
        path = ::mkdtemp(templ.data());
    }
    ~DeviceFolder() { std::filesystem::remove_all(path); }
    void make(const std::string& name) const { std::ofstream(path / name).put('\0'); }
};

TEST(InputDevices, TheHotkeyReadsTheDevicesOnlyOnAWaylandSessionThatLetsItAndTellsTheUserWhatToDoElse) {
    struct Case {
        SessionType type;
        InputDeviceAccess access;
        HotkeyKeysPath path;
        std::string note_part;  // empty: no note at all
    };
    const std::vector<Case> cases = {
        {SessionType::X11, {4, 4}, HotkeyKeysPath::X11Keymap, ""},
        {SessionType::X11, {4, 0}, HotkeyKeysPath::X11Keymap, ""},
        {SessionType::Wayland, {4, 2}, HotkeyKeysPath::InputDevices, "read from the input devices (2 of 4 readable)"},
        {SessionType::Wayland, {4, 0}, HotkeyKeysPath::X11Keymap, "join the `input` group"},
        {SessionType::Wayland, {0, 0}, HotkeyKeysPath::X11Keymap, "/dev/input holds none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << session_type_name(c.type) << " " << c.access.devices << "/"
                                          << c.access.readable);
        SessionFacts facts;
        facts.type = c.type;
        const auto choice = choose_hotkey_keys(facts, c.access);
        EXPECT_EQ(choice.path, c.path);
        if (c.note_part.empty()) EXPECT_EQ(choice.note, "");
        else EXPECT_NE(choice.note.find(c.note_part), std::string::npos) << choice.note;
    }
}

TEST(InputDevices, EveryKeyWordHasTheKernelCodeThatReadsBackAsIt) {
    for (const auto& key : physical_keys()) {
        SCOPED_TRACE(std::string(key.name));
        const bool button = key.name == "middlemouse" || key.name == "mouse4" || key.name == "mouse5";
        const auto code = input_code_of_key_word(key.name);
        if (button) {
            EXPECT_FALSE(code) << "a mouse button is never sent";
            continue;
        }
        ASSERT_TRUE(code);
        EXPECT_EQ(physical_key_of_input_code(*code), resolve_key_word(key.name).front());
    }
    // Either-side words send the left key; the codes mice report buttons with.
    EXPECT_EQ(input_code_of_key_word("Ctrl"), KEY_LEFTCTRL);
    EXPECT_EQ(input_code_of_key_word("win"), KEY_LEFTMETA);
    EXPECT_FALSE(input_code_of_key_word("nokey"));
    const std::map<unsigned, std::string> buttons = {{BTN_MIDDLE, "middlemouse"}, {BTN_SIDE, "mouse4"},
                                                     {BTN_BACK, "mouse4"},       {BTN_EXTRA, "mouse5"},
                                                     {BTN_FORWARD, "mouse5"}};
    for (const auto& [code, word] : buttons) {
        ASSERT_TRUE(physical_key_of_input_code(code)) << word;
        EXPECT_EQ(physical_keys()[*physical_key_of_input_code(code)].name, word);
    }
    EXPECT_FALSE(physical_key_of_input_code(BTN_LEFT));
    EXPECT_FALSE(physical_key_of_input_code(KEY_VOLUMEUP));
}

TEST(InputDevices, KeysAndButtonsOfEveryDeviceMakeOneState) {
    EvdevKeyboardState keys(DeviceFolder().path.string());
    FakeDevice keyboard, second_keyboard, mouse;
    keys.add_source("event0", std::move(keyboard.source));
    keys.add_source("event1", std::move(second_keyboard.source));
    keys.add_source("event2", std::move(mouse.source));
    EXPECT_EQ(down(keys), Words{});

    keyboard.key(KEY_LEFTCTRL, 1);
    keyboard.key(KEY_RIGHTALT, 1);
    mouse.key(BTN_SIDE, 1);
    mouse.key(BTN_LEFT, 1);                // no key word: not part of the state
    mouse.send(EV_REL, REL_X, 5);          // movement is not a key
    EXPECT_EQ(down(keys), (Words{"lctrl", "ralt", "mouse4"}));

    // The same key held on two keyboards is up only once both let it go.
    second_keyboard.key(KEY_LEFTCTRL, 1);
    keyboard.key(KEY_LEFTCTRL, 0);
    EXPECT_EQ(down(keys), (Words{"lctrl", "ralt", "mouse4"}));
    second_keyboard.key(KEY_LEFTCTRL, 0);
    keyboard.key(KEY_RIGHTALT, 2);  // auto-repeat: still down
    EXPECT_EQ(down(keys), (Words{"ralt", "mouse4"}));

    keyboard.key(KEY_ESC, 1);
    mouse.key(BTN_SIDE, 0);
    mouse.key(BTN_EXTRA, 1);
    EXPECT_EQ(down(keys), (Words{"ralt", "escape", "mouse5"}));

    // A record cut in two by the pipe counts once it is whole.
    input_event ev{};
    ev.type = EV_KEY;
    ev.code = KEY_F5;
    ev.value = 1;
    const auto* bytes = reinterpret_cast<const char*>(&ev);
    ASSERT_EQ(::write(keyboard.in.get(), bytes, 5), 5);
    EXPECT_EQ(down(keys), (Words{"ralt", "escape", "mouse5"}));
    ASSERT_EQ(::write(keyboard.in.get(), bytes + 5, sizeof ev - 5), static_cast<ssize_t>(sizeof ev - 5));
    EXPECT_EQ(down(keys), (Words{"ralt", "escape", "f5", "mouse5"}));
}

TEST(InputDevices, AnUnpluggedDeviceReleasesWhatItHeldAndWakesTheWait) {
    EvdevKeyboardState keys(DeviceFolder().path.string());
    FakeDevice keyboard, other;
    keys.add_source("event0", std::move(keyboard.source));
    keys.add_source("event1", std::move(other.source));
    keyboard.key(KEY_LEFTCTRL, 1);
    keyboard.key(KEY_LEFTALT, 1);
    EXPECT_EQ(down(keys), (Words{"lctrl", "lalt"}));
    keyboard.in.reset();  // the device is gone
    EXPECT_EQ(keys.wait_for_input(10s), Wait::Input);
    EXPECT_EQ(down(keys), Words{});
    EXPECT_EQ(keys.device_count(), 1u);
}

TEST(InputDevices, TheWaitEndsOnAKeyEdgeOnlyAndNotOnMovementOrRepeat) {
    EvdevKeyboardState keys(DeviceFolder().path.string());
    FakeDevice keyboard;
    keys.add_source("event0", std::move(keyboard.source));
    ASSERT_TRUE(keys.snapshot());

    // Nothing comes: the limit ends it.
    EXPECT_EQ(keys.wait_for_input(20ms), Wait::TimedOut);
    // Movement and auto-repeat are read but do not end it.
    keyboard.send(EV_REL, REL_X, 3);
    keyboard.key(KEY_A, 2);
    EXPECT_EQ(keys.wait_for_input(20ms), Wait::TimedOut);

    // A press between the last read and the wait ends the wait at once.
    keyboard.key(KEY_A, 1);
    EXPECT_EQ(keys.wait_for_input(10s), Wait::Input);
    EXPECT_EQ(down(keys), Words{"a"});

    // A press made while the reader sleeps wakes it.
    std::thread presser([&] { keyboard.key(KEY_A, 0); });
    EXPECT_EQ(keys.wait_for_input(10s), Wait::Input);
    presser.join();
    EXPECT_EQ(down(keys), Words{});
}

// The poller's wake-up for a change that is no key (a recording the portal
// began, the stop): it ends a wait running now, or else the next one, once.
TEST(InputDevices, AWakeUpEndsTheWaitOnceAndLeavesTheKeysAsTheyWere) {
    EvdevKeyboardState keys(DeviceFolder().path.string());
    FakeDevice keyboard;
    keys.add_source("event0", std::move(keyboard.source));
    ASSERT_TRUE(keys.snapshot());

    std::thread waker([&] { keys.wake_waiter(); });
    EXPECT_EQ(keys.wait_for_input(10s), Wait::Woken);
    waker.join();
    keys.wake_waiter();
    EXPECT_EQ(keys.wait_for_input(10s), Wait::Woken);
    EXPECT_EQ(keys.wait_for_input(20ms), Wait::TimedOut);
    // A key still wakes it as before.
    keyboard.key(KEY_B, 1);
    EXPECT_EQ(keys.wait_for_input(10s), Wait::Input);
    EXPECT_EQ(down(keys), Words{"b"});
}

TEST(InputDevices, DevicesPluggedInLaterAreReadAndOthersInTheFolderAreLeftAlone) {
    DeviceFolder folder;
    std::map<std::string, FakeDevice> devices;
    devices["event0"];
    devices["event7"];
    std::vector<std::string> opened;
    folder.make("event0");
    folder.make("mouse0");  // the legacy mouse node: not an event node
    EvdevKeyboardState keys(folder.path.string(), [&](const std::string& path) -> Result<std::unique_ptr<InputEventSource>> {
        const std::string name = std::filesystem::path(path).filename().string();
        opened.push_back(name);
        if (name == "event3") return fail("cannot open " + path + ": Permission denied");
        return std::move(devices.at(name).source);
    });
    devices["event0"].key(KEY_LEFTSHIFT, 1);
    EXPECT_EQ(down(keys), Words{"lshift"});
    EXPECT_EQ(opened, Words{"event0"});

    // One the user may not read, then one that can be read.
    folder.make("event3");
    folder.make("event7");
    devices["event7"].key(KEY_F9, 1);
    EXPECT_EQ(keys.wait_for_input(10s), Wait::Input);
    EXPECT_EQ(down(keys), (Words{"lshift", "f9"}));
    EXPECT_EQ(keys.device_count(), 2u);

    // The node goes: its keys go with it.
    std::filesystem::remove(folder.path / "event7");
    EXPECT_EQ(keys.wait_for_input(10s), Wait::Input);
    EXPECT_EQ(down(keys), Words{"lshift"});
    EXPECT_EQ(keys.device_count(), 1u);
}

// The uinput device's output, read back as the kernel's records.
struct PasteDevice {
    UniqueFd out;
    int makes = 0;
    std::string refuse;  // non-empty: the next make fails with it
    std::unique_ptr<UinputPasteKeys> keys;

    PasteDevice() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        out = UniqueFd(fds[0]);
        auto writer = std::make_shared<UniqueFd>(fds[1]);
        keys = std::make_unique<UinputPasteKeys>([this, writer]() -> Result<std::unique_ptr<KeyEventWriter>> {
            ++makes;
            if (!refuse.empty()) return fail(std::exchange(refuse, ""));
            return raw_event_writer(std::move(*writer));
        });
    }

    // "+29" key 29 down, "-29" up, "|" a report.
    std::vector<std::string> sent() {
        std::vector<std::string> out_events;
        input_event ev{};
        while (::read(out.get(), &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) {
            if (ev.type == EV_SYN) out_events.emplace_back("|");
            else out_events.push_back((ev.value ? "+" : "-") + std::to_string(ev.code));
        }
        return out_events;
    }
};

TEST(UinputPasteKeys, EachPasteShortcutGoesOutAsKeyEventsEachEndedByAReport) {
    struct Case {
        text_insertion::TerminalPaste paste;
        std::vector<unsigned> keys;  // pressed in this order, released in the other
    };
    using text_insertion::TerminalPaste;
    for (const auto& c : std::vector<Case>{{TerminalPaste::None, {KEY_LEFTCTRL, KEY_V}},
                                           {TerminalPaste::CtrlShiftV, {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V}},
                                           {TerminalPaste::PrimaryShiftInsert, {KEY_LEFTSHIFT, KEY_INSERT}}}) {
        SCOPED_TRACE(std::string(text_insertion::paste_keys_name(c.paste)));
        PasteDevice device;
        text_insertion::send_paste_keys(*device.keys, c.paste);
        std::vector<std::string> expected;
        for (unsigned k : c.keys) expected.insert(expected.end(), {"+" + std::to_string(k), "|"});
        for (auto it = c.keys.rbegin(); it != c.keys.rend(); ++it) {
            expected.insert(expected.end(), {"-" + std::to_string(*it), "|"});
        }
        EXPECT_EQ(device.sent(), expected);
        EXPECT_EQ(device.makes, 1) << "one device for the run";
    }
}

TEST(UinputPasteKeys, ADeviceThatCouldNotBeMadeIsTriedAgainAndTextIsRefused) {
    PasteDevice device;
    device.refuse = "cannot open /dev/uinput: Permission denied";
    auto first = device.keys->key_down("ctrl");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "cannot open /dev/uinput: Permission denied");
    EXPECT_TRUE(device.keys->key_tap("v"));
    EXPECT_EQ(device.makes, 2);
    EXPECT_EQ(device.sent(), (Words{"+" + std::to_string(KEY_V), "|", "-" + std::to_string(KEY_V), "|"}));

    EXPECT_FALSE(device.keys->key_down("middlemouse"));
    auto text = device.keys->type_text("abc");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "the uinput device sends the paste shortcuts only, not text");
    EXPECT_EQ(device.sent(), Words{});
}

}  // namespace
}  // namespace brimvale::platform::linux
