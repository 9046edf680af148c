#pragma once
// The application context: the compiled-in description of the application
// that the desktop shell is started with (identity, the one window that
// exists from the start, the pages' security policy, the plug-in
// configuration, the embedded web interface, the default window icon and the
// package details). Built once at start-up on a thread of its own and never
// changed.

#include "page_context/asset_bundle.hpp"
#include "page_context/command_grants.hpp"
#include "page_context/identity.hpp"
#include "page_context/semantic_version.hpp"
#include "page_context/window_config.hpp"

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <vector>

namespace brimvale::page_context {

// The default window icon's size: 256 x 256 pixels, 4 bytes a pixel.
inline constexpr int kWindowIconSize = 256;
inline constexpr std::size_t kWindowIconBytes = std::size_t{kWindowIconSize} * kWindowIconSize * 4;

// The security section of the configuration.
struct SecurityConfig {
    std::string content_security_policy;
    // The shell adds the page's hashes and nonces to the policy it serves.
    bool modify_policy_per_page = true;
    // Pages read no files directly and get no prototype-freezing script.
    bool asset_protocol = false;
    bool freeze_prototype = false;
};

struct ContextConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    // Exactly one window, "main": the floating bar, created hidden at the
    // splash size; the pages show and restyle it.
    std::vector<page_context::WindowConfig> windows;
    SecurityConfig security;
    // The plug-in configuration: an object with the single key "updater",
    // whose value the updater's own configuration fills in.
    nlohmann::json plugins;
};

struct PackageDetails {
    std::string name;
    SemanticVersion version;  // the running version
    std::string authors;
    std::string description;
    std::string package_name;
};

struct ApplicationContext {
    ContextConfig config;
    AssetBundle assets;
    // Given by the shell to every window without an icon of its own: the
    // favicon's picture as raw RGBA rows, top row first.
    page_context::WindowIcon default_window_icon;
    PackageDetails package;
    // Access control: the permission catalogue and the commands granted to
    // the pages (no denied commands, no scopes).
    const PermissionManifests* permission_manifests = nullptr;
    CommandGrantTable command_grants;
};

// Builds the context from constants and `assets` (copied in). Cannot fail on
// its fixed data: a constant that does not parse ends the process as an
// internal assertion.
ApplicationContext build_application_context(AssetBundle assets);

}  // namespace brimvale::page_context
