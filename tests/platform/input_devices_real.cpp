// The input devices and uinput on this machine's kernel: a uinput keyboard
// of the test's own presses Ctrl+F9 and the hotkey's reader of /dev/input
// sees it (a device plugged in while it reads); the program's own paste-keys
// device is made too, and its keys are not read as the user's. Where the
// kernel offers no readable /dev/input or no writable /dev/uinput the case
// says so and is skipped (exit code 77).

#include "platform/linux/evdev_keyboard.hpp"
#include "platform/linux/uinput_paste_keys.hpp"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using namespace brimvale::platform;
using namespace brimvale::platform::linux;
using namespace std::chrono_literals;

constexpr int kSkip = 77;

int failed(const std::string& what) {
    std::printf("FAILED: %s\n", what.c_str());
    return 1;
}

// Waits (on the devices, not a timer) until `want` holds for the keys down.
bool wait_until(EvdevKeyboardState& keys, bool want_down, const char* word) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto snap = keys.snapshot();
        if (snap && snap->is_down(word) == want_down) return true;
        (void)keys.wait_for_input(1s);
    }
    return false;
}

}  // namespace

int main() {
    const auto access = probe_input_devices();
    if (!uinput_writable()) {
        std::printf("SKIPPED: /dev/uinput is missing or not writable by this user, so no test keyboard can be made "
                    "(%d input devices, %d readable)\n",
                    access.devices, access.readable);
        return kSkip;
    }
    if (!access.any_readable()) {
        std::printf("SKIPPED: %s\n", input_devices_hint(access).c_str());
        return kSkip;
    }

    EvdevKeyboardState keys;
    if (!keys.snapshot()) return failed("the reader of /dev/input cannot start");
    UinputPasteKeys test_keyboard([] { return create_uinput_keyboard("/dev/uinput", "brimvale test keyboard"); });
    UinputPasteKeys own_keys([] { return create_uinput_keyboard(); });

    if (auto r = test_keyboard.key_down("ctrl"); !r) return failed("the test keyboard: " + r.error());
    if (auto r = test_keyboard.key_down("f9"); !r) return failed("the test keyboard: " + r.error());
    if (!wait_until(keys, true, "f9") || !keys.snapshot()->is_down("lctrl")) {
        return failed("Ctrl+F9 of the test keyboard was not read from /dev/input");
    }
    (void)test_keyboard.key_up("f9");
    (void)test_keyboard.key_up("ctrl");
    if (!wait_until(keys, false, "f9")) return failed("the release of F9 was not read");

    // The own device's F10 goes first; once the test keyboard's F11, sent
    // after it, is read, F10 would have been read too.
    if (auto r = own_keys.key_down("f10"); !r) return failed("the paste-keys device: " + r.error());
    (void)test_keyboard.key_down("f11");
    if (!wait_until(keys, true, "f11")) return failed("F11 of the test keyboard was not read");
    const bool read_own = keys.snapshot()->is_down("f10");
    (void)own_keys.key_up("f10");
    (void)test_keyboard.key_up("f11");
    if (read_own) return failed("the program's own paste keys were read as the user's");
    std::printf("PASSED: the test keyboard's keys were read from %zu device(s); the paste keys were not\n",
                keys.device_count());
    return 0;
}
