/*
 * Sends key presses and releases as Linux input events, through a virtual keyboard made with
 * uinput or through an already open descriptor. UinputPasteKeys translates a key word to an input
 * code and writes it to a KeyEventWriter that its factory supplies on the first send. Both writers
 * here take the same type, code and value, so the sender does not know which one it has.
 */
#include "platform/linux/uinput_paste_keys.hpp"

#include "log/log.hpp"
#include "platform/keys.hpp"
#include "platform/linux/evdev_keyboard.hpp"
#include "platform/linux/evdev_keys.hpp"

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::uinput";

// A device is read by the compositor only once it has noticed it (through
// udev); keys sent before that are lost. Waited for once, when the device is
// made.
constexpr auto kNewDeviceSettle = std::chrono::milliseconds(300);

class UinputWriter : public KeyEventWriter {
public:
    UinputWriter(UniqueFd fd, libevdev* dev, libevdev_uinput* uinput)
        : fd_(std::move(fd)), dev_(dev), uinput_(uinput) {}
    // The uinput device is destroyed while its descriptor is still open: fd_ is a member and
    // closes only after this body has run.
    ~UinputWriter() override {
        libevdev_uinput_destroy(uinput_);
        libevdev_free(dev_);
    }
    UinputWriter(const UinputWriter&) = delete;
    UinputWriter& operator=(const UinputWriter&) = delete;

    Result<void> write(unsigned type, unsigned code, int value) override {
        // libevdev returns a negative errno value, hence the sign change for strerror.
        if (const int rc = libevdev_uinput_write_event(uinput_, type, code, value); rc < 0) {
            return fail(fmt::format("uinput write failed: {}", std::strerror(-rc)));
        }
        return {};
    }

private:
    UniqueFd fd_;  // the device lives as long as its /dev/uinput descriptor
    libevdev* dev_;
    libevdev_uinput* uinput_;
};

// Writes input_event records straight to the descriptor it owns. The time stamp stays zero, and a
// short write counts as a failure because half a record is no event.
class RawWriter : public KeyEventWriter {
public:
    explicit RawWriter(UniqueFd fd) : fd_(std::move(fd)) {}
    Result<void> write(unsigned type, unsigned code, int value) override {
        input_event ev{};
        ev.type = static_cast<decltype(ev.type)>(type);
        ev.code = static_cast<decltype(ev.code)>(code);
        ev.value = value;
        if (::write(fd_.get(), &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) {
            return fail(fmt::format("event write failed: {}", std::strerror(errno)));
        }
        return {};
    }

private:
    UniqueFd fd_;
};

}  // namespace

Result<std::unique_ptr<KeyEventWriter>> create_uinput_keyboard(const std::string& path, std::string_view name) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return fail(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    // Until a UinputWriter takes it over, `dev` has no owner and must be freed by hand on the way
    // out.
    libevdev* dev = libevdev_new();
    libevdev_set_name(dev, std::string(name).c_str());
    libevdev_set_id_bustype(dev, BUS_VIRTUAL);
    libevdev_enable_event_type(dev, EV_KEY);
    for (const auto& key : physical_keys()) {
        // A virtual device can only emit the codes enabled before it is made, so every key word
        // with a known input code is enabled now; words without one are skipped.
        if (auto code = input_code_of_key_word(key.name)) libevdev_enable_event_code(dev, EV_KEY, *code, nullptr);
    }
    libevdev_uinput* uinput = nullptr;
    if (const int rc = libevdev_uinput_create_from_device(dev, fd.get(), &uinput); rc < 0) {
        libevdev_free(dev);
        return fail(fmt::format("cannot make a uinput keyboard through {}: {}", path, std::strerror(-rc)));
    }
    log::info(kLog, "Paste keys through uinput device {}", libevdev_uinput_get_devnode(uinput)
                                                               ? libevdev_uinput_get_devnode(uinput)
                                                               : "(node unknown)");
    // Blocks the caller for 300 ms, so that the first key written to the returned writer is not
    // lost.
    std::this_thread::sleep_for(kNewDeviceSettle);
    return std::unique_ptr<KeyEventWriter>(std::make_unique<UinputWriter>(std::move(fd), dev, uinput));
}

std::unique_ptr<KeyEventWriter> raw_event_writer(UniqueFd fd) { return std::make_unique<RawWriter>(std::move(fd)); }

// Asks for write permission only; nothing is opened and no device is made.
bool uinput_writable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

UinputPasteKeys::UinputPasteKeys(Factory make) : make_(std::move(make)) {}

Result<void> UinputPasteKeys::type_text(std::string_view utf8) {
    (void)utf8;
    // Fails without creating the device, so the caller learns that text must go another way.
    return fail("the uinput device sends the paste shortcuts only, not text");
}

Result<void> UinputPasteKeys::send(std::string_view key, int value) {
    // Looked up before the lock and the device, so an unknown word does not cause a keyboard to be
    // made.
    const auto code = input_code_of_key_word(key);
    if (!code) return fail("unknown key: " + std::string(key));
    // Covers making the device and both writes, so two threads cannot make two devices and a key's
    // event stays together with its sync.
    std::lock_guard guard(lock_);
    if (!device_) {
        auto made = make_();
        // device_ stays empty after a failure, so the next send tries the factory again.
        if (!made) return fail(made.error());
        device_ = std::move(*made);
    }
    if (auto r = device_->write(EV_KEY, *code, value); !r) return r;
    // Readers act on events only when a SYN_REPORT closes the batch. Each press or release is
    // therefore a batch of its own, which keeps the order of a shortcut's keys.
    return device_->write(EV_SYN, SYN_REPORT, 0);
}

}  // namespace brimvale::platform::linux
