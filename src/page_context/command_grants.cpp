#include "page_context/command_grants.hpp"

#include "reporting/panic_hook.hpp"

#include <algorithm>

namespace brimvale::page_context {
namespace {

// clang-format off
// The shell core's default set and the plug-ins' default sets; the
// global-shortcut commands the pages use; the window and webview commands
// beyond their default sets. Some sets are named again on their own, and the
// dialog's ask and confirm forms of "message" are listed: such commands get
// one grant per permission, which changes nothing about what is allowed.
constexpr std::string_view kCapability[] = {
    "core:default",
    "core:app:default",
    "core:event:default",
    "core:window:default",
    "dialog:default",
    "dialog:allow-ask",
    "dialog:allow-confirm",
    "log:default",
    "notification:default",
    "positioner:default",
    "process:default",
    "process:allow-restart",
    "updater:default",
    "global-shortcut:allow-is-registered",
    "global-shortcut:allow-register",
    "global-shortcut:allow-unregister",
    "core:window:allow-center",
    "core:window:allow-close",
    "core:window:allow-destroy",
    "core:window:allow-hide",
    "core:window:allow-maximize",
    "core:window:allow-minimize",
    "core:window:allow-set-always-on-bottom",
    "core:window:allow-set-always-on-top",
    "core:window:allow-set-decorations",
    "core:window:allow-set-focus",
    "core:window:allow-set-ignore-cursor-events",
    "core:window:allow-set-max-size",
    "core:window:allow-set-min-size",
    "core:window:allow-set-position",
    "core:window:allow-set-resizable",
    "core:window:allow-set-size",
    "core:window:allow-set-skip-taskbar",
    "core:window:allow-set-title",
    "core:window:allow-show",
    "core:window:allow-start-dragging",
    "core:window:allow-unmaximize",
    "core:window:allow-unminimize",
    "core:webview:allow-create-webview-window",
    "core:webview:allow-set-webview-zoom",
    "core:webview:allow-webview-close",
};
// clang-format on

CommandGrant local_grant_to_every_window() {
    CommandGrant grant;
    grant.window_patterns.assign(kWindowLabels.begin(), kWindowLabels.end());
    return grant;
}

bool matches(const std::vector<std::string>& patterns, std::string_view label) {
    return !label.empty() && std::find(patterns.begin(), patterns.end(), label) != patterns.end();
}

}  // namespace

std::span<const std::string_view> capability_permissions() { return kCapability; }

CommandGrantTable build_command_grants(const PermissionManifests& manifests) {
    CommandGrantTable table;
    for (const auto reference : kCapability) {
        auto resolved = resolve_permission(manifests, reference);
        if (!resolved) reporting::panic("capability: " + resolved.error());
        for (const auto& key : resolved->allowed) table[key].push_back(local_grant_to_every_window());
    }
    return table;
}

bool command_allowed(const CommandGrantTable& table, std::string_view command, const CallingPage& page) {
    const auto it = table.find(std::string(command));
    if (it == table.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const CommandGrant& grant) {
        if (grant.origin != page.origin) return false;
        return matches(grant.webview_patterns, page.webview_label) || matches(grant.window_patterns, page.window_label);
    });
}

std::string command_not_allowed_error(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace brimvale::page_context
