#pragma once
// The physical key state read from the kernel's input devices
// (/dev/input/event*), for a Wayland session, where the X server reads every
// key up while a Wayland window has the focus. The devices are only read,
// never grabbed: every other program gets the same events as before. The
// reader sleeps in one epoll set over the devices' descriptors and an inotify
// watch of their folder (devices plugged in or removed); nothing wakes it on
// a timer. Reading needs the user to be allowed to (the `input` group on most
// distributions).

#include "platform/desktop_session.hpp"
#include "platform/keyboard_state.hpp"
#include "unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brimvale::platform::linux {

// What the device folder holds for this user.
struct InputDeviceAccess {
    int devices = 0;   // event* nodes
    int readable = 0;  // of them, those this user may open for reading
    bool any_readable() const { return readable > 0; }
};
InputDeviceAccess probe_input_devices(const std::string& folder = "/dev/input");

// What the user can do where the hotkey cannot read the devices; empty where
// it can.
std::string input_devices_hint(const InputDeviceAccess& access);

// Where the hotkey reads the keys: X11's keymap on an X11 session, as ever;
// the input devices on a Wayland session that lets this user read them,
// where Xwayland's keymap reads every key up over a Wayland window.
enum class HotkeyKeysPath { X11Keymap, InputDevices };
struct HotkeyKeysChoice {
    HotkeyKeysPath path = HotkeyKeysPath::X11Keymap;
    // The line the start-up logs about it (empty on an X11 session), with
    // what the user can do where the path falls short.
    std::string note;
};
HotkeyKeysChoice choose_hotkey_keys(const SessionFacts& session, const InputDeviceAccess& access);

// The name of this program's own uinput device, whose keys are not the
// user's and are not read back.
inline constexpr std::string_view kOwnUinputDeviceName = "brimvale paste keys";

// One input device's event stream.
class InputEventSource {
public:
    virtual ~InputEventSource() = default;
    virtual int fd() const = 0;
    // The key and button codes held down when the device was opened.
    virtual std::vector<unsigned> keys_down_at_open() { return {}; }
    enum class Read { Drained, Gone };
    // Reads every queued event without blocking and hands each key or button
    // event to `on_key` (value 1 down, 0 up, 2 auto-repeat). Gone: the device
    // was removed or failed, and will send nothing more.
    virtual Read read_keys(const std::function<void(unsigned code, int value)>& on_key) = 0;
};

// A device node through libevdev. Null (no error) for a device without any
// key or button the hotkeys know (a power button, a sensor) and for this
// program's own uinput device.
Result<std::unique_ptr<InputEventSource>> open_input_device(const std::string& path);

// The kernel's `input_event` records as they come from a descriptor (the read
// end of a pipe or socket standing in for a device). End of file is Gone.
std::unique_ptr<InputEventSource> raw_event_source(UniqueFd fd);

class EvdevKeyboardState : public KeyboardState {
public:
    using Opener = std::function<Result<std::unique_ptr<InputEventSource>>(const std::string& path)>;

    // Opens every event* node of `folder` with `open` and watches the folder
    // for nodes that appear, become readable or go; at the first use, so that
    // making the platform touches nothing.
    explicit EvdevKeyboardState(std::string folder = "/dev/input", Opener open = open_input_device);
    ~EvdevKeyboardState() override;
    EvdevKeyboardState(const EvdevKeyboardState&) = delete;
    EvdevKeyboardState& operator=(const EvdevKeyboardState&) = delete;

    // The keys held on every device together. Fails only where the epoll set
    // could not be made.
    Result<KeySnapshot> snapshot() override;
    // Wakes on a key or button going down or up on any device (movement and
    // auto-repeat alone do not end it).
    InputWait wait_for_input(std::chrono::milliseconds limit) override;
    void wake_waiter() override;

    // A device that is not a node of the folder (tests).
    void add_source(std::string name, std::unique_ptr<InputEventSource> source);
    // The devices read now.
    std::size_t device_count();

private:
    struct Device {
        std::string name;
        std::unique_ptr<InputEventSource> source;
        KeySnapshot down;
    };

    // False where no epoll set could be made.
    bool ensure_open_locked();
    void open_node(const std::string& name);
    void add_device(std::string name, std::unique_ptr<InputEventSource> source);
    void remove_device(std::size_t at);
    // Reads what the ready descriptors hold; the lock is held.
    void drain_locked();
    void read_folder_changes_locked();
    KeySnapshot combined_locked() const;

    std::string folder_;
    Opener open_;
    UniqueFd epoll_;
    UniqueFd inotify_;
    // An eventfd that wake_waiter() makes readable; waited on beside the
    // epoll set, never in it.
    UniqueFd wake_;
    std::mutex lock_;
    bool opened_ = false;
    std::vector<Device> devices_;
    std::uint64_t changes_ = 0;       // key and button edges read so far
    std::uint64_t read_changes_ = 0;  // changes_ as the last snapshot saw it
};

}  // namespace brimvale::platform::linux
