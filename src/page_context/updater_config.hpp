#pragma once
// The updater plug-in's configuration in the application context. The update
// server's host and the public key are build settings (CMake cache values
// BRIMVALE_UPDATER_HOST and BRIMVALE_UPDATER_PUBKEY), never read from the
// settings file.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brimvale::page_context {

inline constexpr std::string_view kUpdaterManifestPath = "/dl/latest.json";
// The base64 form of a minisign public-key file (comment line and key line).
inline constexpr std::size_t kUpdaterPubkeyLength = 152;

// "https://<host>/dl/latest.json" for the configured host.
std::string updater_endpoint();
std::string_view updater_pubkey();

// The updater object: "active", "dangerousInsecureTransportProtocol",
// "dialog", "endpoints", "pubkey", "windows", in that order.
nlohmann::ordered_json updater_plugin_config();

}  // namespace brimvale::page_context
