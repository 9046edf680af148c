#pragma once
// The windows the application context describes and the shell creates: each
// window's configuration, and the icon the shell gives a window without one
// of its own. Apart from the shell's interface, so that the context the shell
// is started with does not include the shell.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace brimvale::page_context {

// One window of the application, as the application context describes it.
struct WindowConfig {
    std::string label;  // unique, e.g. "main", "settings"
    std::string url;    // page inside the interface, e.g. "index.html"
    std::string title;
    // Inner size and the smallest inner size the user may give it, in
    // logical pixels; a minimum of 0 means none.
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    // Position of the outer window in logical pixels; without one the
    // window is centred (`center`) or placed by the window manager.
    std::optional<int> x;
    std::optional<int> y;
    bool center = false;
    bool visible = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool resizable = true;
    bool skip_taskbar = false;
    bool focus = true;
    bool shadow = true;     // a system shadow around an undecorated window
    bool drag_drop = true;  // file drops are taken by the shell
    // Opaque colour painted behind the page (window and webview) until it
    // draws, as red, green, blue, alpha; nothing keeps the toolkit's own.
    std::optional<std::array<std::uint8_t, 4>> background;
};

// A window icon: `width` x `height` pixels, 4 bytes a pixel (red, green,
// blue, alpha), rows from top to bottom. The bytes must outlive the shell.
struct WindowIcon {
    int width = 0;
    int height = 0;
    std::span<const unsigned char> rgba;
};

}  // namespace brimvale::page_context
