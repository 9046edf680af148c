#include "shell/plugin_commands.hpp"

#include "context/identity.hpp"
#include "context/permission_manifests.hpp"
#include "log.hpp"

#include <array>
#include <mutex>
#include <utility>

namespace brimvale::shell {
namespace {

// Pages' log lines land under this target.
constexpr std::string_view kPageLogTarget = "brimvale_lib::webview";
// The log plug-in's levels: 1 trace … 5 error.
constexpr int kLowestLogLevel = 1;
constexpr int kHighestLogLevel = 5;

std::mutex& grants_mutex() {
    static std::mutex mutex;
    return mutex;
}

// REQUIRES: grants_mutex() held.
std::shared_ptr<const context::CommandGrantTable>& grants_locked() {
    static auto table = std::make_shared<const context::CommandGrantTable>(
        context::build_command_grants(context::permission_manifests()));
    return table;
}

std::shared_ptr<const context::CommandGrantTable> grants() {
    std::lock_guard lock(grants_mutex());
    return grants_locked();
}

bool plugin_exists(std::string_view plugin) {
    for (const auto& [group, manifest] : context::permission_manifests()) {
        std::string_view name(group);
        if (name.starts_with("core:")) name.remove_prefix(5);
        if (name == plugin) return true;
    }
    return false;
}

InvokeResult not_found(const std::string& cmd) { return tl::unexpected("Command " + cmd + " not found"); }

InvokeResult page_log(const Json& args) {
    const auto level = args.find("level");
    if (level == args.end() || !level->is_number_integer() || level->get<int>() < kLowestLogLevel ||
        level->get<int>() > kHighestLogLevel) {
        return tl::unexpected(std::string("invalid args `level` for command `log`: expected a number from 1 to 5"));
    }
    const auto message = args.find("message");
    if (message == args.end() || !message->is_string()) {
        return tl::unexpected(std::string("invalid args `message` for command `log`: expected a string"));
    }
    static constexpr std::array kLevels = {log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn,
                                           log::Level::Error};
    log::write(kLevels[static_cast<std::size_t>(level->get<int>() - kLowestLogLevel)], kPageLogTarget,
               message->get_ref<const std::string&>());
    return Json(nullptr);
}

InvokeResult run_plugin_command(const std::string& cmd, std::string_view plugin, std::string_view command,
                                const Json& args) {
    if (plugin == "app") {
        if (command == "version") return Json(context::kAppVersion);
        if (command == "name") return Json(context::kProductName);
        if (command == "identifier") return Json(context::kAppIdentifier);
    }
    if (plugin == "log" && command == "log") return page_log(args);
    return not_found(cmd);
}

}  // namespace

void install_command_grants(context::CommandGrantTable table) {
    auto installed = std::make_shared<const context::CommandGrantTable>(std::move(table));
    std::lock_guard lock(grants_mutex());
    grants_locked() = std::move(installed);
}

InvokeResult decide_plugin_command(const std::string& cmd, const Json& args, const std::string& window_label) {
    const auto table = grants();
    if (!context::command_allowed(*table, cmd, context::CallingPage{window_label, "", context::PageOrigin::Local})) {
        return tl::unexpected(context::command_not_allowed_error(cmd));
    }
    const std::string_view rest = std::string_view(cmd).substr(kPluginCommandPrefix.size());
    const auto bar = rest.find('|');
    const auto plugin = rest.substr(0, bar);
    if (!plugin_exists(plugin)) return tl::unexpected("plugin " + std::string(plugin) + " not found");
    if (bar == std::string_view::npos) return not_found(cmd);
    return run_plugin_command(cmd, plugin, rest.substr(bar + 1), args.is_object() ? args : Json::object());
}

}  // namespace brimvale::shell
