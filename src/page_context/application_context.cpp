/*
 * Assembles the start-up description of the application from compiled-in constants and the asset
 * bundle passed in. The configuration is filled first, then the icon and version are checked, and
 * last the parts are moved into the result together with the command grants. A wrong constant goes
 * to reporting::panic instead of giving a half-valid context.
 */
#include "page_context/application_context.hpp"

#include "page_context/content_security_policy.hpp"
#include "page_context/updater_config.hpp"
#include "reporting/panic_hook.hpp"

#include <fmt/format.h>

namespace brimvale::page_context {
namespace {

// The splash size of the main window, and the smallest size the shell
// allows it, in logical pixels.
constexpr int kMainWindowWidth = 420;
constexpr int kMainWindowHeight = 280;
constexpr int kMainWindowMinWidth = 120;
constexpr int kMainWindowMinHeight = 46;
constexpr auto kUpdaterPluginKey = "updater";

page_context::WindowConfig main_window() {
    page_context::WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    config.title = kProductName;
    config.width = kMainWindowWidth;
    config.height = kMainWindowHeight;
    config.min_width = kMainWindowMinWidth;
    config.min_height = kMainWindowMinHeight;
    config.center = true;
    config.visible = false;  // the page shows it once the splash view is mounted
    config.decorations = false;
    config.transparent = true;
    config.shadow = false;
    config.always_on_top = false;
    config.resizable = false;
    config.skip_taskbar = false;
    // The splash shows without taking the keyboard from the user's window;
    // the wizard asks for the focus when it opens.
    config.focus = false;
    config.drag_drop = true;
    return config;
}

// Dereferencing the result relies on reporting::panic not returning; an empty optional must not
// get past the check.
SemanticVersion parse_version_or_die(std::string_view text) {
    auto version = SemanticVersion::parse(text);
    if (!version) reporting::panic(fmt::format("version text '{}' is not a semantic version", text));
    return *version;
}

}  // namespace

ApplicationContext build_application_context(AssetBundle assets) {
    ContextConfig config;
    config.product_name = kProductName;
    config.version = kAppVersion;
    config.identifier = kAppIdentifier;
    config.windows.push_back(main_window());
    config.security.content_security_policy = content_security_policy();
    config.plugins = nlohmann::json::object();
    // Writing the updater's configuration out as text and parsing it again gives a plain
    // nlohmann::json value, whatever JSON type the function returns.
    config.plugins[kUpdaterPluginKey] = nlohmann::json::parse(updater_plugin_config().dump());

    // This is a view into the bundle's tables, not a copy. Those tables live for the whole
    // process, so it stays valid after assets is moved below. The expected length is 256 * 256 * 4
    // = 262144 bytes.
    const auto icon = assets.window_icon();
    if (icon.size() != kWindowIconBytes) {
        reporting::panic(fmt::format("window icon holds {} bytes, not {}", icon.size(), kWindowIconBytes));
    }

    PackageDetails package{
        .name = kProductName,
        .version = parse_version_or_die(kAppVersion),
        .authors = kPackageAuthors,
        .description = kPackageDescription,
        .package_name = kPackageName,
    };
    return ApplicationContext{
        .config = std::move(config),
        .assets = std::move(assets),
        .default_window_icon = page_context::WindowIcon{kWindowIconSize, kWindowIconSize, icon},
        .package = std::move(package),
        .permission_manifests = &permission_manifests(),
        .command_grants = build_command_grants(permission_manifests()),
    };
}

}  // namespace brimvale::page_context
