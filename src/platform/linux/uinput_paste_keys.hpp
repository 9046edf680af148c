#pragma once
// The paste shortcuts through a keyboard device of this program's own
// (uinput): the compositor reads it like any other keyboard, so Ctrl+V
// reaches a focused native Wayland window on a desktop that offers no other
// way to press keys in it. Named keys only: typed text would come out as
// whatever the user's layout puts on the device's keys, so it is refused.
// Needs /dev/uinput writable by this user; used where the settings ask.

#include "platform/input_injector.hpp"
#include "platform/linux/evdev_keyboard.hpp"
#include "unique_fd.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brimvale::platform::linux {

// One input event out of a device.
class KeyEventWriter {
public:
    virtual ~KeyEventWriter() = default;
    virtual Result<void> write(unsigned type, unsigned code, int value) = 0;
};

// A new keyboard device through /dev/uinput (at `path`) that can send every
// key of keys.hpp, named `name` (this program's own, whose keys the hotkey
// does not read, unless a test names it otherwise).
Result<std::unique_ptr<KeyEventWriter>> create_uinput_keyboard(const std::string& path = "/dev/uinput",
                                                                std::string_view name = kOwnUinputDeviceName);

// The kernel's `input_event` records written to a descriptor (the write end
// of a pipe standing in for a device).
std::unique_ptr<KeyEventWriter> raw_event_writer(UniqueFd fd);

// Whether this user may make uinput devices.
bool uinput_writable(const std::string& path = "/dev/uinput");

class UinputPasteKeys : public InputInjector {
public:
    using Factory = std::function<Result<std::unique_ptr<KeyEventWriter>>()>;
    // The device is made at the first key, with `make`, and kept for the run;
    // a failed make is tried again at the next key.
    explicit UinputPasteKeys(Factory make);
    Result<void> key_down(std::string_view key) override { return send(key, 1); }
    Result<void> key_up(std::string_view key) override { return send(key, 0); }
    Result<void> type_text(std::string_view utf8) override;

private:
    Result<void> send(std::string_view key, int value);

    Factory make_;
    std::mutex lock_;
    std::unique_ptr<KeyEventWriter> device_;
};

}  // namespace brimvale::platform::linux
