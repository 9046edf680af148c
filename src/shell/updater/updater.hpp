#pragma once
// The shell's updater: checks the update manifest over HTTPS, and downloads
// the offered package while verifying its minisign signature. On Linux the
// program never replaces its own files: a verified package is left in the
// cache folder's "updates" folder for the user, and installing is refused.
// Log target `brimvale_lib::shell::updater`.

#include "shell/shell.hpp"
#include "runtime/test_knobs.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace brimvale::shell::updater {

inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kInstallUnsupported = "Installing updates is not supported on Linux";
// An automated run never reaches the real update server.
inline constexpr std::string_view kNoServerInAutomatedRuns =
    "Update checks reach no server in automated runs unless BRIMVALE_TEST_UPDATER_ENDPOINT is set";
// The event that carries a download's progress to the pages:
// {rid, event: "Started"|"Progress"|"Finished", data}.
inline constexpr std::string_view kDownloadProgressEvent = "updater://download-progress";
// Largest manifest read.
inline constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    bool insecure_transport = false;
    // Automated runs only: a CA file trusted in place of the system store.
    std::optional<std::filesystem::path> ca_file;
    // An automated run without a test endpoint: checks answer an error at once.
    bool automated_without_server = false;
};

// From the context's updater object ("endpoints", "pubkey" and the
// "dangerousInsecureTransportProtocol" key in either spelling), then the
// automated-run knobs BRIMVALE_TEST_UPDATER_ENDPOINT, _PUBKEY and _CA. An
// automated run without the endpoint knob is kept away from the real server.
UpdaterSettings updater_settings_from(const nlohmann::json& updater_object, const EnvLookup& env);

struct DownloadEvent {
    std::string kind;  // "Started", "Progress", "Finished"
    nlohmann::json data;
};
using DownloadEvents = std::function<void(const DownloadEvent&)>;

class Updater {
public:
    Updater(UpdaterSettings settings, std::string current_version, std::filesystem::path updates_dir);

    // Null when the manifest offers nothing newer than the running version;
    // else {rid, available, version, currentVersion, date, body}. A failure
    // to reach the server is coded network, a refusal by it service, an
    // invalid release description or signature has its reason.
    tl::expected<nlohmann::json, InvokeError> check();

    // Downloads the package of the check `rid`, verifies it while it streams,
    // and keeps it in the updates folder only when it verified. Answers the
    // kept file's path.
    tl::expected<std::filesystem::path, InvokeError> download(std::uint64_t rid, const DownloadEvents& events);

private:
    UpdaterSettings settings_;
    std::string current_version_;
    std::filesystem::path updates_dir_;
};

// The process's updater: the compiled-in configuration and knobs, the
// running version, and <cache folder>/updates.
Updater& process_updater();

// The file name a package is kept under: the address's last path segment when
// it is a plain file name, else "Brimvale-v<version>.zip".
std::string package_file_name(std::string_view url, std::string_view version);

}  // namespace brimvale::shell::updater
