// AppIndicator takes its pictures as files and its menu as a GtkMenu, which
// it exports over D-Bus; the host opens the menu on a left click and reports
// neither a click position nor the icon's rectangle. A middle click is its
// "secondary activation" of one menu item: that item reports it as a middle
// click on the icon instead of as its own activation.
//
// Hosts that show no D-Bus menu (swaybar) ask the item for ContextMenu(x, y)
// instead, which AppIndicator does not answer: a filter on the session bus
// takes those calls before AppIndicator sees them, answers them and opens
// the same menu at the pointer.

#include "shell/tray_host.hpp"

#include "log/log.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

namespace brimvale::shell {
namespace {

constexpr auto kLogTarget = "brimvale_lib::shell::tray";
// How long start-up waits for the session bus to say whether a
// StatusNotifier host is there.
constexpr int kWatcherQueryTimeoutMs = 1000;
constexpr auto kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr auto kItemInterface = "org.kde.StatusNotifierItem";
// AppIndicator's object path of an item: this prefix and the id.
constexpr std::string_view kItemPathPrefix = "/org/ayatana/NotificationItem/";

// What one icon keeps on the UI thread.
struct Indicator {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::function<void(const std::string&)> on_menu_click;
    std::function<void(const TrayIconEvent&)> on_icon_event;
    // Told whether a StatusNotifier host shows the icon, each time that changes.
    std::function<void(bool)> on_connection;
};

// Handed to each menu item's signals; freed with the item.
struct ItemSignal {
    Indicator* owner;
    std::string item_id;
};

bool status_notifier_host_present() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        log::info(kLogTarget, "no session bus for the tray icon: {}", error ? error->message : "unknown");
        if (error) g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kWatcherQueryTimeoutMs, nullptr, &error);
    bool present = false;
    if (reply) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        present = owned != FALSE;
        g_variant_unref(reply);
    } else if (error) {
        g_error_free(error);
    }
    g_object_unref(bus);
    return present;
}

class AppIndicatorTrayHost final : public TrayHost {
public:
    AppIndicatorTrayHost(Shell& shell, std::string icon_dir) : shell_(shell), icon_dir_(std::move(icon_dir)) {}

    ~AppIndicatorTrayHost() override {
        if (bus_) {
            if (filter_id_) g_dbus_connection_remove_filter(bus_, filter_id_);
            g_object_unref(bus_);
        }
        for (auto& [id, icon] : icons_) {
            // The indicator keeps no reference to its middle-click item: let
            // go of it before the menu goes.
            if (icon->indicator) {
                app_indicator_set_secondary_activate_target(icon->indicator, nullptr);
                g_object_unref(icon->indicator);
            }
            if (icon->menu) g_object_unref(icon->menu);
        }
    }

    tl::expected<void, std::string> create(TrayOptions options) override {
        if (!shell_.is_ui_thread()) return tl::unexpected(std::string("the tray must be created on the UI thread"));
        {
            std::lock_guard lock(ids_mutex_);
            if (ids_.contains(options.id)) return tl::unexpected("tray '" + options.id + "' already exists");
        }
        auto path = write_picture(options.id, options.icon);
        if (!path) return tl::unexpected(path.error());
        const bool host_present = status_notifier_host_present();
        if (!host_present) {
            log::info(kLogTarget, "no StatusNotifier host on the session bus: the tray icon shows once one starts");
        }
        auto icon = std::make_unique<Indicator>();
        icon->indicator =
            app_indicator_new(options.id.c_str(), path->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
        // AppIndicator has no tooltip; hosts show the title in its place.
        app_indicator_set_title(icon->indicator, options.tooltip.c_str());
        icon->on_menu_click = std::move(options.on_menu_click);
        icon->on_icon_event = std::move(options.on_icon_event);
        icon->on_connection = [this, id = options.id](bool connected) {
            std::lock_guard lock(ids_mutex_);
            if (ids_.contains(id)) shown_[id] = connected;
        };
        g_signal_connect(icon->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed),
                         icon.get());
        install_menu(*icon, options.menu);
        serve_context_menu();
        {
            std::lock_guard lock(ids_mutex_);
            ids_.insert(options.id);
            shown_[options.id] = host_present;
        }
        icons_.emplace(options.id, std::move(icon));
        return {};
    }

    bool exists(const std::string& id) const override {
        std::lock_guard lock(ids_mutex_);
        return ids_.contains(id);
    }

    bool shown(const std::string& id) const override {
        std::lock_guard lock(ids_mutex_);
        const auto it = shown_.find(id);
        return it != shown_.end() && it->second;
    }

    tl::expected<void, std::string> set_tooltip(const std::string& id, const std::string& text) override {
        return on_ui(id, [this, id, text] {
            if (auto* icon = find(id)) app_indicator_set_title(icon->indicator, text.c_str());
        });
    }

    tl::expected<void, std::string> set_icon(const std::string& id, const TrayPicture& picture) override {
        if (!exists(id)) return tl::unexpected(tray_not_found_error(id));
        auto path = write_picture(id, picture);
        if (!path) return tl::unexpected(path.error());
        return on_ui(id, [this, id, path = *path, name = picture.name] {
            if (auto* icon = find(id)) app_indicator_set_icon_full(icon->indicator, path.c_str(), name.c_str());
        });
    }

    tl::expected<void, std::string> set_menu(const std::string& id, const Menu& menu) override {
        return on_ui(id, [this, id, menu] {
            if (auto* icon = find(id)) install_menu(*icon, menu);
        });
    }

private:
    template <typename Task>
    tl::expected<void, std::string> on_ui(const std::string& id, Task task) {
        if (!exists(id)) return tl::unexpected(tray_not_found_error(id));
        if (shell_.is_ui_thread()) {
            task();
        } else {
            shell_.run_on_ui_thread(std::move(task));
        }
        return {};
    }

    // REQUIRES: UI thread. Installs the ContextMenu filter once.
    void serve_context_menu() {
        if (bus_) return;
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus_) {
            if (error) g_error_free(error);
            return;
        }
        filter_id_ = g_dbus_connection_add_filter(bus_, on_bus_message, this, nullptr);
    }

    // The id of the item at AppIndicator's object path `path` (it spells the
    // id with '_' for each character a path may not hold), or nothing.
    std::optional<std::string> item_at(std::string_view path) const {
        if (!path.starts_with(kItemPathPrefix)) return std::nullopt;
        path.remove_prefix(kItemPathPrefix.size());
        std::lock_guard lock(ids_mutex_);
        for (const auto& id : ids_) {
            if (id.size() != path.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < id.size() && same; ++i) {
                const char c = id[i];
                const bool allowed = g_ascii_isalnum(c) || c == '_';
                same = path[i] == (allowed ? c : '_');
            }
            if (same) return id;
        }
        return std::nullopt;
    }

    // On GDBus's worker thread: answers an item's ContextMenu call and opens
    // its menu on the UI thread; every other message goes on unchanged.
    static GDBusMessage* on_bus_message(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                                        gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        const char* interface = g_dbus_message_get_interface(message);
        const char* member = g_dbus_message_get_member(message);
        const char* path = g_dbus_message_get_path(message);
        if (!interface || !member || !path || std::string_view(interface) != kItemInterface ||
            std::string_view(member) != "ContextMenu") {
            return message;
        }
        auto* self = static_cast<AppIndicatorTrayHost*>(data);
        const auto id = self->item_at(path);
        if (!id) return message;
        GDBusMessage* reply = g_dbus_message_new_method_reply(message);
        (void)g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
        g_object_unref(message);
        self->shell_.run_on_ui_thread([self, id = *id] { self->open_menu_at_pointer(id); });
        return nullptr;  // handled here
    }

    // REQUIRES: UI thread. Opens the item's menu with its top left corner
    // at the pointer.
    void open_menu_at_pointer(const std::string& id) {
        auto* icon = find(id);
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!icon || !icon->menu || !pointer) return;
        GdkScreen* screen = nullptr;
        GdkRectangle at{0, 0, 1, 1};
        gdk_device_get_position(pointer, &screen, &at.x, &at.y);
        if (!screen) return;
        log::info(kLogTarget, "tray menu opened at the pointer for a host's ContextMenu call");
        gtk_menu_popup_at_rect(GTK_MENU(icon->menu), gdk_screen_get_root_window(screen), &at, GDK_GRAVITY_NORTH_WEST,
                               GDK_GRAVITY_NORTH_WEST, nullptr);
    }

    // REQUIRES: UI thread.
    Indicator* find(const std::string& id) {
        const auto it = icons_.find(id);
        return it == icons_.end() ? nullptr : it->second.get();
    }

    // The picture as "<icon_dir>/<id>-<name>.png", replaced atomically so the
    // host never reads half a file. Any thread.
    tl::expected<std::string, std::string> write_picture(const std::string& id, const TrayPicture& picture) {
        const auto expected = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 4;
        if (picture.width <= 0 || picture.height <= 0 || picture.rgba.size() != expected) {
            return tl::unexpected(std::string("tray picture has no pixels"));
        }
        std::error_code ec;
        std::filesystem::create_directories(icon_dir_, ec);
        if (ec) return tl::unexpected("cannot create " + icon_dir_ + ": " + ec.message());
        const std::string path = icon_dir_ + "/" + id + "-" + picture.name + ".png";
        const std::string partial = path + ".tmp";
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(picture.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, picture.width,
                                                     picture.height, picture.width * 4, nullptr, nullptr);
        GError* error = nullptr;
        const bool saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr) != FALSE;
        g_object_unref(pixbuf);
        if (!saved) {
            std::string why = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            return tl::unexpected("cannot write " + partial + ": " + why);
        }
        std::filesystem::rename(partial, path, ec);
        if (ec) return tl::unexpected("cannot replace " + path + ": " + ec.message());
        return path;
    }

    // REQUIRES: UI thread. Builds the widgets and hands them to the
    // indicator; the old menu goes with its last reference.
    static void install_menu(Indicator& icon, const Menu& menu) {
        GtkWidget* widget = build_menu_widget(icon, menu);
        GtkWidget* middle_click = last_plain_item(GTK_MENU_SHELL(widget));
        gtk_widget_show_all(widget);
        g_object_ref_sink(widget);
        app_indicator_set_secondary_activate_target(icon.indicator, nullptr);
        app_indicator_set_menu(icon.indicator, GTK_MENU(widget));
        if (middle_click) {
            g_signal_connect(middle_click, "mnemonic-activate", G_CALLBACK(on_secondary_activate), &icon);
            app_indicator_set_secondary_activate_target(icon.indicator, middle_click);
        }
        if (icon.menu) g_object_unref(icon.menu);
        icon.menu = widget;
    }

    static GtkWidget* build_menu_widget(Indicator& icon, const Menu& menu) {
        GtkWidget* shell = gtk_menu_new();
        for (const auto& entry : menu) {
            GtkWidget* item = nullptr;
            switch (entry.kind) {
                case MenuEntry::Kind::Separator: item = gtk_separator_menu_item_new(); break;
                case MenuEntry::Kind::Submenu:
                    item = gtk_menu_item_new_with_label(entry.label.c_str());
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu_widget(icon, entry.items));
                    break;
                case MenuEntry::Kind::Item: {
                    item = gtk_menu_item_new_with_label(entry.label.c_str());
                    gtk_widget_set_sensitive(item, entry.enabled);
                    auto* signal = new ItemSignal{&icon, entry.id};
                    g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), signal,
                                          [](gpointer data, GClosure*) { delete static_cast<ItemSignal*>(data); },
                                          GConnectFlags{});
                    break;
                }
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
        }
        return shell;
    }

    // The last enabled plain item of the top level: the target AppIndicator
    // activates on a middle click.
    static GtkWidget* last_plain_item(GtkMenuShell* shell) {
        GtkWidget* found = nullptr;
        GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
        for (GList* l = children; l; l = l->next) {
            auto* widget = GTK_WIDGET(l->data);
            if (!GTK_IS_SEPARATOR_MENU_ITEM(widget) && !gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)) &&
                gtk_widget_get_sensitive(widget)) {
                found = widget;
            }
        }
        g_list_free(children);
        return found;
    }

    static void on_item_activate(GtkMenuItem*, gpointer data) {
        const auto* signal = static_cast<ItemSignal*>(data);
        if (signal->owner->on_menu_click) signal->owner->on_menu_click(signal->item_id);
    }

    static gboolean on_secondary_activate(GtkWidget*, gboolean, gpointer data) {
        const auto* icon = static_cast<Indicator*>(data);
        if (icon->on_icon_event) {
            icon->on_icon_event(TrayIconEvent{TrayIconEvent::Kind::Click, TrayButton::Middle, TrayButtonState::Up,
                                              std::nullopt, std::nullopt});
        }
        return TRUE;  // handled: the item itself is not activated
    }

    static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
        log::info(kLogTarget, "tray icon {}", connected ? "shown by a StatusNotifier host" : "has no StatusNotifier host");
        const auto* icon = static_cast<Indicator*>(data);
        if (icon->on_connection) icon->on_connection(connected != FALSE);
    }

    Shell& shell_;
    const std::string icon_dir_;
    // The session bus and the ContextMenu filter on it, once an icon exists.
    GDBusConnection* bus_ = nullptr;
    guint filter_id_ = 0;
    mutable std::mutex ids_mutex_;
    std::set<std::string> ids_;
    std::map<std::string, bool> shown_;  // under ids_mutex_
    std::map<std::string, std::unique_ptr<Indicator>> icons_;  // UI thread only
};

}  // namespace

std::unique_ptr<TrayHost> make_appindicator_tray_host(Shell& shell, std::string icon_dir) {
    return std::make_unique<AppIndicatorTrayHost>(shell, std::move(icon_dir));
}

}  // namespace brimvale::shell
