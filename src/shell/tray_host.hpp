#pragma once
// The notification-area icons of the program: a picture, a tooltip, a native
// menu described as plain data, and the clicks on both.
//
// Two implementations exist: AppIndicator (StatusNotifierItem over D-Bus,
// menus as GtkMenu) for real desktops, and an in-memory simulation that tests
// and automated runs inspect and click.

#include "shell/shell.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::shell {

// One entry of a tray menu: an item (id, label, enabled), a separator, or a
// submenu (label and its own entries).
struct MenuEntry {
    enum class Kind { Item, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id;
    std::string label;
    bool enabled = true;
    std::vector<MenuEntry> items;  // Submenu only

    static MenuEntry item(std::string id, std::string label, bool enabled = true) {
        return {Kind::Item, std::move(id), std::move(label), enabled, {}};
    }
    static MenuEntry separator() { return {Kind::Separator, {}, {}, true, {}}; }
    static MenuEntry submenu(std::string label, std::vector<MenuEntry> items) {
        return {Kind::Submenu, {}, std::move(label), true, std::move(items)};
    }
    bool operator==(const MenuEntry&) const = default;
};
using Menu = std::vector<MenuEntry>;

// {"id","label","enabled"}, {"separator": true} or {"label","items":[…]}.
Json menu_to_json(const Menu& menu);

// A tray picture: straight (not premultiplied) RGBA, rows top to bottom.
// `name` tells the pictures apart (hosts that take icons as files name the
// file after it).
struct TrayPicture {
    std::string name;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

enum class TrayButton { Left, Middle, Right };
enum class TrayButtonState { Up, Down };

// A click on the icon as the host reports it. AppIndicator reports neither
// the cursor nor the icon's rectangle.
struct TrayIconEvent {
    enum class Kind { Click, DoubleClick };
    Kind kind = Kind::Click;
    TrayButton button = TrayButton::Left;
    TrayButtonState state = TrayButtonState::Up;
    std::optional<PhysicalPosition> position;
    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::optional<Rect> icon_rect;
};

struct TrayOptions {
    std::string id;
    TrayPicture icon;
    std::string tooltip;
    Menu menu;
    // Whether a left click opens the menu (a host that always opens it on a
    // left click ignores false).
    bool menu_on_left_click = true;
    // Called on the UI thread with the clicked item's id.
    std::function<void(const std::string& item_id)> on_menu_click;
    // Called on the UI thread for clicks on the icon itself.
    std::function<void(const TrayIconEvent& event)> on_icon_event;
};

class TrayHost {
public:
    virtual ~TrayHost() = default;
    // Creates the icon `options.id`. An id already in use is refused.
    virtual tl::expected<void, std::string> create(TrayOptions options) = 0;
    virtual bool exists(const std::string& id) const = 0;
    // Whether a notification area shows the icon `id` now (a desktop without
    // a StatusNotifier host shows none). False for an unknown id. Any thread.
    virtual bool shown(const std::string& id) const = 0;
    // The setters fail with "tray '<id>' not found" for an unknown id. Safe
    // from any thread; a host whose toolkit needs its UI thread carries the
    // change out there.
    virtual tl::expected<void, std::string> set_tooltip(const std::string& id, const std::string& text) = 0;
    virtual tl::expected<void, std::string> set_icon(const std::string& id, const TrayPicture& picture) = 0;
    virtual tl::expected<void, std::string> set_menu(const std::string& id, const Menu& menu) = 0;
};

std::string tray_not_found_error(const std::string& id);

// The simulation: keeps what each icon shows and lets a test click it.
class SimTrayHost : public TrayHost {
public:
    struct IconState {
        std::string tooltip;
        TrayPicture icon;
        Menu menu;
        bool menu_on_left_click = true;
    };
    virtual std::optional<IconState> icon_state(const std::string& id) const = 0;
    // The user picks a menu item / clicks the icon: the icon's handler runs
    // on the calling thread. False for an unknown icon.
    virtual bool click_item(const std::string& id, const std::string& item_id) = 0;
    virtual bool click_icon(const std::string& id, const TrayIconEvent& event) = 0;
};

std::unique_ptr<SimTrayHost> make_sim_tray_host();

// AppIndicator icons on `shell`'s UI thread. Pictures are written as PNG
// files into `icon_dir` (created when missing) and handed over by path.
// Without a StatusNotifier host on the session bus the icon is still created
// (and appears once a host starts); that is logged, not an error.
// REQUIRES: `shell` is the GTK shell and outlives the host.
std::unique_ptr<TrayHost> make_appindicator_tray_host(Shell& shell, std::string icon_dir);

}  // namespace brimvale::shell
