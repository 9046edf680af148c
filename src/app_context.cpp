#include "app_context.hpp"

namespace brimvale {
namespace {

// Splash size, in logical pixels.
constexpr int kMainWindowWidth = 420;
constexpr int kMainWindowHeight = 280;

shell::WindowConfig main_window() {
    shell::WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    config.title = "";
    config.width = kMainWindowWidth;
    config.height = kMainWindowHeight;
    config.visible = false;  // the page shows it once the splash view is mounted
    config.decorations = false;
    config.transparent = true;
    config.always_on_top = false;
    config.resizable = false;
    config.skip_taskbar = false;
    config.focus = true;
    return config;
}

}  // namespace

ApplicationContext build_application_context() {
    ApplicationContext context;
    context.product_name = kProductName;
    context.version = kAppVersion;
    context.identifier = kAppIdentifier;
    context.windows.push_back(main_window());
    return context;
}

}  // namespace brimvale
