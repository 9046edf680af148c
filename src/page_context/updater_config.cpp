/*
 * Builds the updater's settings from values fixed at compile time, so a missing host or a key of
 * the wrong length stops the build.
 */
#include "page_context/updater_config.hpp"

namespace brimvale::page_context {
namespace {

constexpr std::string_view kConfiguredHost = BRIMVALE_UPDATER_HOST;
constexpr std::string_view kConfiguredPubkey = BRIMVALE_UPDATER_PUBKEY;
static_assert(kConfiguredPubkey.size() == kUpdaterPubkeyLength,
              "BRIMVALE_UPDATER_PUBKEY must be the 152-character base64 form of a minisign public-key file");
static_assert(!kConfiguredHost.empty(), "BRIMVALE_UPDATER_HOST must name the update server");

constexpr std::string_view kInstallMode = "quiet";

}  // namespace

std::string updater_endpoint() {
    return "https://" + std::string(kConfiguredHost) + std::string(kUpdaterManifestPath);
}

std::string_view updater_pubkey() { return kConfiguredPubkey; }

nlohmann::ordered_json updater_plugin_config() {
    // The ordered type keeps insertion order, so the order of these assignments is the order of
    // the output.
    nlohmann::ordered_json config = nlohmann::ordered_json::object();
    config["active"] = true;
    config["dangerousInsecureTransportProtocol"] = false;
    config["dialog"] = false;
    // `array` keeps this a list even with one element.
    config["endpoints"] = nlohmann::ordered_json::array({updater_endpoint()});
    config["pubkey"] = std::string(kConfiguredPubkey);
    // The inner braces form a key and value pair, which makes this an object.
    config["windows"] = {{"installMode", kInstallMode}};
    return config;
}

}  // namespace brimvale::page_context
