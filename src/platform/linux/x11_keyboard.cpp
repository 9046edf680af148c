#include "platform/linux/x11_keyboard.hpp"

#include <X11/Xlib.h>

#include <X11/extensions/XInput2.h>

#include "log/log.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::x11";

// How long the input watch waits before it tries an unreachable display
// again: the poller asks on every idle round, and each try opens a connection.
constexpr auto kWatchRetry = std::chrono::seconds(30);

// X pointer buttons: 2 is the middle button, 8 and 9 the back and forward side buttons.
constexpr int kMiddleButton = 2;
constexpr int kSideButtonBack = 8;
constexpr int kSideButtonForward = 9;

struct Buttons {
    bool middle = false;
    bool back = false;
    bool forward = false;
};

// XInput 2's pointer for this client, or -1 when the server lacks XInput 2.
int xinput_client_pointer(Display* display) {
    int opcode = 0, event = 0, error = 0;
    int major = 2, minor = 0;
    int pointer = 0;
    if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error) &&
        XIQueryVersion(display, &major, &minor) == Success && XIGetClientPointer(display, None, &pointer)) {
        return pointer;
    }
    return -1;
}

// The buttons through XInput 2 (which knows the side buttons); false when the
// pointer could not be read.
bool read_xinput_buttons(Display* display, int pointer, Buttons& b) {
    Window root = 0, child = 0;
    double rx = 0, ry = 0, wx = 0, wy = 0;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    if (!XIQueryPointer(display, pointer, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &buttons,
                        &mods, &group)) {
        return false;
    }
    auto pressed = [&](int n) { return n < buttons.mask_len * 8 && XIMaskIsSet(buttons.mask, n); };
    b = {pressed(kMiddleButton), pressed(kSideButtonBack), pressed(kSideButtonForward)};
    XFree(buttons.mask);
    return true;
}

// The core protocol knows buttons 1 to 5 only.
Buttons read_core_buttons(Display* display) {
    Buttons b;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
        b.middle = (mask & Button2Mask) != 0;
    }
    return b;
}

}  // namespace

Result<KeySnapshot> X11KeyboardState::read(bool with_buttons) {
    auto session = connection_->open();
    if (!session) return fail(session.error());
    Display* display = session->display();
    char keymap[32] = {};
    XQueryKeymap(display, keymap);
    KeySnapshot snap;
    const auto& codes = session->key_codes();
    const auto keys = physical_keys();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::uint8_t code : codes[i]) {
            if (keymap[code / 8] & (1 << (code % 8))) snap.set_down(i, true);
        }
    }
    if (!with_buttons) return snap;
    if (display != xinput_display_) {
        xinput_display_ = display;
        xinput_pointer_ = xinput_client_pointer(display);
    }
    Buttons buttons;
    if (xinput_pointer_ < 0 || !read_xinput_buttons(display, xinput_pointer_, buttons)) {
        // The pointer may have gone (a device removed): ask again next time.
        if (xinput_pointer_ >= 0) xinput_display_ = nullptr;
        buttons = read_core_buttons(display);
    }
    auto set_named = [&](std::string_view name, bool down) {
        auto idx = resolve_key_word(name);
        if (!idx.empty()) snap.set_down(idx.front(), down);
    };
    set_named("middlemouse", buttons.middle);
    set_named("mouse4", buttons.back);
    set_named("mouse5", buttons.forward);
    return snap;
}

}  // namespace brimvale::platform::linux

namespace brimvale::platform::linux {

X11KeyboardState::X11KeyboardState(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void X11KeyboardState::wake_waiter() {
    if (wake_.get() < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

X11KeyboardState::~X11KeyboardState() {
    if (watch_) XCloseDisplay(watch_);
}

bool X11KeyboardState::open_watch() {
    const char* name = std::getenv("DISPLAY");
    Display* display = name && *name ? XOpenDisplay(name) : nullptr;
    if (!display) {
        watch_retry_at_ = std::chrono::steady_clock::now() + kWatchRetry;
        return false;
    }
    int opcode = 0, event = 0, error = 0;
    int major = 2, minor = 1;
    const bool raw_under_grabs = XQueryExtension(display, "XInputExtension", &opcode, &event, &error) &&
                                 XIQueryVersion(display, &major, &minor) == Success &&
                                 (major > 2 || (major == 2 && minor >= 1));
    std::optional<std::string> select_error;
    if (raw_under_grabs) {
        unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask, XI_RawKeyPress);
        XISetMask(mask, XI_RawKeyRelease);
        XISetMask(mask, XI_RawButtonPress);
        XISetMask(mask, XI_RawButtonRelease);
        XIEventMask selection{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
        X11ErrorTrap trap(display);
        XISelectEvents(display, DefaultRootWindow(display), &selection, 1);
        select_error = trap.check();
    }
    if (!raw_under_grabs || select_error) {
        // The server will not learn it later: poll on the timer for good.
        log::info(kLog, "no raw input events on X11 display {} ({}): the hotkey poll keeps its timer", name,
                  select_error ? *select_error : "XInput 2.1 missing");
        XCloseDisplay(display);
        watch_retry_at_ = std::chrono::steady_clock::time_point::max();
        return false;
    }
    watch_ = display;
    watch_opcode_ = opcode;
    return true;
}

bool X11KeyboardState::drain_watch() {
    bool input = false;
    while (XPending(watch_) > 0) {
        XEvent event;
        XNextEvent(watch_, &event);
        // Only raw key and button events were asked for; MappingNotify and
        // the like come unasked and say nothing about input.
        if (event.type == GenericEvent && event.xcookie.extension == watch_opcode_) input = true;
    }
    return input;
}

KeyboardState::InputWait X11KeyboardState::wait_for_input(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    if (!watch_) {
        if (start < watch_retry_at_ || !open_watch()) return InputWait::Unsupported;
    }
    switch (wait_on_watch(watch_, start + limit, [this] { return drain_watch(); }, wake_.get())) {
        case WatchWait::Ready:
            return InputWait::Input;
        case WatchWait::Woken:
            return InputWait::Woken;
        case WatchWait::TimedOut:
            return InputWait::TimedOut;
        case WatchWait::Lost:
            break;
    }
    // The server went away: let the dead connection go.
    watch_ = nullptr;
    watch_retry_at_ = Clock::now() + kWatchRetry;
    return InputWait::Unsupported;
}

}  // namespace brimvale::platform::linux
