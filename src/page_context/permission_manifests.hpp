#pragma once
// The catalogue of the shell's commands that pages may be granted: for each
// command group (the shell core's groups and the plug-ins) its permissions,
// each allowing or denying one command, and its default set. Fixed at build
// time; read-only.

#include <tl/expected.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::page_context {

struct Permission {
    std::string identifier;  // "allow-<stem>" or "deny-<stem>"
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    // Permission references in their stored order: an identifier of the
    // set's own group, or "<group>:<identifier>".
    std::vector<std::string> members;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> permission_sets;
};

// Group name -> manifest, ordered by byte-wise comparison of the names.
using PermissionManifests = std::map<std::string, PermissionManifest>;

// The 17 groups; built on first use.
const PermissionManifests& permission_manifests();

// The command keys a reference grants or denies, each once, in the order
// first met.
struct ResolvedPermission {
    std::vector<std::string> allowed;  // "plugin:<plugin>|<command>"
    std::vector<std::string> denied;
};

// Resolves "<group>:<identifier>" (split at the last colon; "default" names
// the group's default set). Fails with a text naming a group or identifier
// the catalogue lacks.
tl::expected<ResolvedPermission, std::string> resolve_permission(const PermissionManifests& manifests,
                                                                 std::string_view reference);

// "plugin:<plugin>|<command>", the plug-in being the group without "core:".
std::string command_key(std::string_view group, std::string_view command);

}  // namespace brimvale::page_context
