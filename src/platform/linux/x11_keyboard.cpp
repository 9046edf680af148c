#include "platform/linux/x11_keyboard.hpp"

#include <X11/Xlib.h>

#include <X11/extensions/XInput2.h>

namespace brimvale::platform::linux {
namespace {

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
