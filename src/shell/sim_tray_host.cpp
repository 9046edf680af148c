/*
 * Keeps simulated tray icons in memory, in a map keyed by id that one mutex guards. Creation
 * stores an icon's state and handlers, the setters edit the state through change, and a simulated
 * click copies the handler under the lock and runs it on the caller's thread after release. The
 * menu converter stands apart from that state and turns a menu tree into JSON.
 */
#include "shell/tray_host.hpp"

#include <map>
#include <mutex>

namespace brimvale::shell {
namespace {

class SimTrayHostImpl final : public SimTrayHost {
public:
    tl::expected<void, std::string> create(TrayOptions options) override {
        std::lock_guard lock(mutex_);
        // A duplicate id is refused before anything is stored, so the existing icon keeps its
        // state and handlers.
        if (icons_.contains(options.id)) return tl::unexpected("tray '" + options.id + "' already exists");
        Icon icon;
        // The values are positional, so their order has to follow the fields of IconState.
        icon.state = {options.tooltip, options.icon, options.menu, options.menu_on_left_click};
        icon.on_menu_click = std::move(options.on_menu_click);
        icon.on_icon_event = std::move(options.on_icon_event);
        icons_.emplace(options.id, std::move(icon));
        return {};
    }

    bool exists(const std::string& id) const override {
        std::lock_guard lock(mutex_);
        return icons_.contains(id);
    }

    // The simulated notification area shows every icon.
    bool shown(const std::string& id) const override { return exists(id); }

    tl::expected<void, std::string> set_tooltip(const std::string& id, const std::string& text) override {
        return change(id, [&](IconState& s) { s.tooltip = text; });
    }
    tl::expected<void, std::string> set_icon(const std::string& id, const TrayPicture& picture) override {
        return change(id, [&](IconState& s) { s.icon = picture; });
    }
    tl::expected<void, std::string> set_menu(const std::string& id, const Menu& menu) override {
        return change(id, [&](IconState& s) { s.menu = menu; });
    }

    // Returns a copy taken under the lock; later changes to the icon don't show in it.
    std::optional<IconState> icon_state(const std::string& id) const override {
        std::lock_guard lock(mutex_);
        const auto it = icons_.find(id);
        if (it == icons_.end()) return std::nullopt;
        return it->second.state;
    }

    bool click_item(const std::string& id, const std::string& item_id) override {
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard lock(mutex_);
            const auto it = icons_.find(id);
            if (it == icons_.end()) return false;
            // The handler is copied so that it can run after the lock is released. The mutex isn't
            // recursive, so a handler that calls back into this host, say to set a tooltip, would
            // otherwise deadlock.
            handler = it->second.on_menu_click;
        }
        if (handler) handler(item_id);
        // True means the icon exists, even if it has no handler; the item id is passed on without
        // a lookup in the menu.
        return true;
    }

    bool click_icon(const std::string& id, const TrayIconEvent& event) override {
        std::function<void(const TrayIconEvent&)> handler;
        {
            std::lock_guard lock(mutex_);
            const auto it = icons_.find(id);
            if (it == icons_.end()) return false;
            handler = it->second.on_icon_event;
        }
        if (handler) handler(event);
        return true;
    }

private:
    struct Icon {
        IconState state;
        std::function<void(const std::string&)> on_menu_click;
        std::function<void(const TrayIconEvent&)> on_icon_event;
    };

    // The edit runs with the mutex held, so it must not call other methods of this host.
    template <typename Edit>
    tl::expected<void, std::string> change(const std::string& id, Edit edit) {
        std::lock_guard lock(mutex_);
        const auto it = icons_.find(id);
        if (it == icons_.end()) return tl::unexpected(tray_not_found_error(id));
        edit(it->second.state);
        return {};
    }

    mutable std::mutex mutex_;
    std::map<std::string, Icon> icons_;
};

}  // namespace

std::string tray_not_found_error(const std::string& id) { return "tray '" + id + "' not found"; }

Json menu_to_json(const Menu& menu) {
    // Starts as an array so that an empty menu gives [] and not null.
    Json out = Json::array();
    for (const auto& entry : menu) {
        switch (entry.kind) {
            case MenuEntry::Kind::Item:
                out.push_back({{"id", entry.id}, {"label", entry.label}, {"enabled", entry.enabled}});
                break;
            case MenuEntry::Kind::Separator: out.push_back({{"separator", true}}); break;
            case MenuEntry::Kind::Submenu:
                // Recurses to any depth: a submenu "More" holding one separator becomes {"label":
                // "More", "items": [{"separator": true}]}.
                out.push_back({{"label", entry.label}, {"items", menu_to_json(entry.items)}});
                break;
        }
    }
    return out;
}

std::unique_ptr<SimTrayHost> make_sim_tray_host() { return std::make_unique<SimTrayHostImpl>(); }

}  // namespace brimvale::shell
