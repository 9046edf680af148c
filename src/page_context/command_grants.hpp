#pragma once
// The table of the shell commands granted to the application's pages: one
// capability gives every granted command to the same eight windows, to the
// program's own (local) pages only, with no scope.

#include "page_context/permission_manifests.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::page_context {

// Every window the pages run in, in the order the grants list them.
inline constexpr std::array<std::string_view, 8> kWindowLabels = {
    "about", "contextmenu", "licenses", "main", "result", "settings", "tooltip", "transcribe",
};

enum class PageOrigin { Local, Remote };

struct CommandGrant {
    std::optional<std::uint64_t> scope;         // key into the command-scope table; none
    std::vector<std::string> window_patterns;   // literal labels
    std::vector<std::string> webview_patterns;  // empty
    PageOrigin origin = PageOrigin::Local;
};

// Command key ("plugin:window|set_size") -> one grant per permission of the
// capability that grants it.
using CommandGrantTable = std::map<std::string, std::vector<CommandGrant>>;

// The capability's permission references, in order.
std::span<const std::string_view> capability_permissions();

// Resolves the capability against `manifests`. A reference the catalogue
// lacks is an internal assertion (the capability is a constant).
CommandGrantTable build_command_grants(const PermissionManifests& manifests);

// Who is calling: the window's and the webview's labels and whether the page
// is one of the application's own.
struct CallingPage {
    std::string window_label;
    std::string webview_label;
    PageOrigin origin = PageOrigin::Local;
};

// True when a grant of `command` matches the page's origin and its window or
// webview label.
bool command_allowed(const CommandGrantTable& table, std::string_view command, const CallingPage& page);

// "Command <command> not allowed by ACL".
std::string command_not_allowed_error(std::string_view command);

}  // namespace brimvale::page_context
