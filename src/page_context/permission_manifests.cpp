/*
 * Expands a static table of command groups into a catalogue of allow and deny permissions, and
 * resolves permission references against it into command keys. The catalogue is built once, on the
 * first request, and is only read afterwards. Resolution is recursive: a reference to a set is
 * followed member by member, across groups if need be, until single permissions are reached, and
 * their commands are gathered without repeats. The first reference that can't be followed ends the
 * whole resolution with an error text.
 */
#include "page_context/permission_manifests.hpp"

#include <algorithm>
#include <initializer_list>

namespace brimvale::page_context {
namespace {

constexpr std::string_view kCorePrefix = "core:";
constexpr std::string_view kDefaultSet = "default";

using Names = std::initializer_list<std::string_view>;

// One group: its commands and its default set's members.
struct GroupSpec {
    // The full group name, "core:" included, since it becomes the catalogue's map key and is
    // matched as written by references.
    std::string_view group;
    // Command names with underscores, as they appear in command keys. Each one yields two
    // permissions, so "emit_to" gives "allow-emit-to" and "deny-emit-to".
    Names commands;
    // References in the order in which they will be resolved. They aren't checked while the
    // catalogue is built: a misspelt member shows up only when the default set is resolved, as an
    // unknown permission.
    Names default_members;
};

// clang-format off
const GroupSpec kGroups[] = {
    {"core", {},
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
      "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier", "name",
      "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
      "supports_multiple_windows", "shell_version", "version"},
     {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
      "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
    {"core:event", {"emit", "emit_to", "listen", "unlisten"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"},
     {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at", "allow-items",
      "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu",
      "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp", "allow-is-checked",
      "allow-set-checked", "allow-set-icon"}},
    {"core:path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
      "allow-basename", "allow-is-absolute"}},
    {"core:resources", {"close"}, {"allow-close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
      "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
      "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
      "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_position", "webview_show", "webview_size"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
    {"core:window",
     {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
      "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
      "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
      "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
      "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
      "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
      "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
      "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
      "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
      "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar",
      "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
      "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
     {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
      "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
      "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable",
      "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
      "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position",
      "allow-theme", "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
      "allow-internal-toggle-maximize"}},
    // The dialog group's stems are listed below: "ask" and "confirm" name the
    // command "message".
    {"dialog", {}, {"allow-message", "allow-save", "allow-open"}},
    {"global-shortcut", {"is_registered", "register", "register_all", "unregister", "unregister_all"}, {}},
    {"log", {"log"}, {"allow-log"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "request_permission", "show"},
     {"allow-is-permission-granted", "allow-request-permission", "allow-notify", "allow-register-action-types",
      "allow-register-listener", "allow-cancel", "allow-get-pending", "allow-remove-active", "allow-get-active",
      "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel",
      "allow-create-channel", "allow-permission-state"}},
    {"positioner", {"move_window", "move_window_constrained", "set_tray_icon_state"},
     {"allow-move-window", "allow-move-window-constrained", "allow-set-tray-icon-state"}},
    {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
    {"updater", {"check", "download", "download_and_install", "install"},
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
};

// Stem -> command of the dialog group.
const std::pair<std::string_view, std::string_view> kDialogStems[] = {
    {"ask", "message"}, {"confirm", "message"}, {"message", "message"}, {"open", "open"}, {"save", "save"},
};
// clang-format on

std::string stem_of(std::string_view command) {
    // Permission identifiers use hyphens where commands use underscores: "set_badge_count" becomes
    // "set-badge-count". The command itself stays unchanged, because command keys are made from
    // the original spelling.
    std::string stem(command);
    std::replace(stem.begin(), stem.end(), '_', '-');
    return stem;
}

// Adds the two opposite permissions of one command. The stem and the command are passed separately
// because they can differ by more than hyphens, as the dialog group shows. `emplace` keeps an
// existing entry, so if a stem were repeated within a group, its first command would stay.
void add_pair(PermissionManifest& manifest, std::string_view stem, std::string_view command) {
    const std::string allow = "allow-" + std::string(stem);
    const std::string deny = "deny-" + std::string(stem);
    manifest.permissions.emplace(allow, Permission{allow, {std::string(command)}, {}});
    manifest.permissions.emplace(deny, Permission{deny, {}, {std::string(command)}});
}

// Turns each table row into a manifest. Only the default set is filled in here; `permission_sets`
// stays empty, so in the built catalogue "default" is the one identifier of a group that resolves
// as a set.
PermissionManifests build_manifests() {
    PermissionManifests manifests;
    for (const auto& spec : kGroups) {
        PermissionManifest manifest;
        for (const auto command : spec.commands) add_pair(manifest, stem_of(command), command);
        // This group's row has no commands, as its stems can't be derived from them. "allow-ask",
        // "allow-confirm" and "allow-message" become three permissions for one command, and a set
        // holding all three would still resolve to the single key "plugin:dialog|message".
        if (spec.group == "dialog") {
            for (const auto& [stem, command] : kDialogStems) add_pair(manifest, stem, command);
        }
        // A default set is made even when the row lists no members. So "global-shortcut:default"
        // resolves successfully to two empty lists instead of failing as an unknown identifier.
        PermissionSet defaults{std::string(kDefaultSet), "", {}};
        for (const auto member : spec.default_members) defaults.members.emplace_back(member);
        manifest.default_set = std::move(defaults);
        manifests.emplace(std::string(spec.group), std::move(manifest));
    }
    return manifests;
}

// The linear search keeps the keys in the order first met, which sorting or a set would lose.
void append_once(std::vector<std::string>& keys, std::string key) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
}

// Appends what `reference` stands for to `out` and calls itself for each member of a set. On
// failure `out` may already hold keys from earlier members, so the caller must discard it.
tl::expected<void, std::string> resolve_into(const PermissionManifests& manifests, std::string_view reference,
                                             ResolvedPermission& out, int depth) {
    // Sets reference sets of other groups, never themselves; the bound only
    // guards against a catalogue edited into a loop.
    constexpr int kMaxSetDepth = 8;
    // The first call has depth 0, so depth 8 is still accepted and 9 is refused. The catalogue
    // stays far below that: "core:default" is depth 0, "core:path:default" depth 1 and
    // "core:path:allow-join" depth 2.
    if (depth > kMaxSetDepth) return tl::unexpected("permission reference '" + std::string(reference) + "' loops");
    // The last colon is the separator because group names may contain one themselves.
    // "core:window:allow-close" splits into "core:window" and "allow-close"; splitting at the
    // first colon would look for the group "core" and an identifier "window:allow-close".
    const auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) {
        return tl::unexpected("permission reference '" + std::string(reference) + "' names no group");
    }
    const std::string group(reference.substr(0, colon));
    const std::string identifier(reference.substr(colon + 1));
    const auto manifest = manifests.find(group);
    if (manifest == manifests.end()) return tl::unexpected("unknown permission group '" + group + "'");

    // Stays null when the identifier is no set and has to be a single permission. Otherwise it
    // points into `manifests`, which is const here, so it remains valid throughout the recursion
    // below.
    const PermissionSet* set = nullptr;
    // The default set is tried first, then the named sets, then the permissions. In a manifest
    // without a default set, "default" passes through all three and ends as an unknown permission
    // unless another entry bears that name.
    if (identifier == kDefaultSet && manifest->second.default_set) {
        set = &*manifest->second.default_set;
    } else if (const auto it = manifest->second.permission_sets.find(identifier);
               it != manifest->second.permission_sets.end()) {
        set = &it->second;
    }
    if (set) {
        for (const auto& member : set->members) {
            // A member without a colon belongs to the set's own group: "allow-listen" in
            // "core:event" becomes "core:event:allow-listen". A member with a colon, such as
            // "core:path:default", is already complete and is used as it is.
            const std::string full = member.find(':') == std::string::npos ? group + ":" + member : member;
            // The error is handed up unchanged, so its text names the member that failed and not
            // the reference the caller asked for.
            if (auto done = resolve_into(manifests, full, out, depth + 1); !done) return done;
        }
        return {};
    }
    const auto permission = manifest->second.permissions.find(identifier);
    if (permission == manifest->second.permissions.end()) {
        return tl::unexpected("unknown permission '" + identifier + "' in group '" + group + "'");
    }
    // The group is needed in the key because command names repeat between groups: "new" in
    // "core:menu" gives "plugin:menu|new", and in "core:tray" it gives "plugin:tray|new".
    for (const auto& command : permission->second.allowed_commands) append_once(out.allowed, command_key(group, command));
    for (const auto& command : permission->second.denied_commands) append_once(out.denied, command_key(group, command));
    return {};
}

}  // namespace

// The function-local static is initialised once, even when several threads make the first call
// together. Every call returns a reference to the same object, so callers needn't copy it.
const PermissionManifests& permission_manifests() {
    static const PermissionManifests manifests = build_manifests();
    return manifests;
}

std::string command_key(std::string_view group, std::string_view command) {
    // Only the prefix with its colon is removed: "core:window" becomes "window", while "dialog"
    // and the bare "core" keep their names. The test must come first, since removing more
    // characters than the view holds is undefined.
    if (group.starts_with(kCorePrefix)) group.remove_prefix(kCorePrefix.size());
    return "plugin:" + std::string(group) + "|" + std::string(command);
}

// Allowed and denied keys are collected independently. If a set held both "allow-close" and
// "deny-close", the key would appear in both lists, and it would be for the caller to decide which
// one wins.
tl::expected<ResolvedPermission, std::string> resolve_permission(const PermissionManifests& manifests,
                                                                 std::string_view reference) {
    ResolvedPermission resolved;
    // The error is wrapped again because the inner result carries no value type. The partly filled
    // `resolved` is dropped on this path, so callers never see an incomplete grant.
    if (auto done = resolve_into(manifests, reference, resolved, 0); !done) return tl::unexpected(done.error());
    return resolved;
}

}  // namespace brimvale::page_context
