/*
 * Finds a newer release and brings its package to disk, kept under its final name only after its
 * signature verifies. check asks the configured endpoints in order and stores a positive answer
 * under a number in a table shared by the whole process; download takes that number, so a check
 * must come before it. The download hashes and writes each chunk in one pass to a partial file,
 * which is renamed at the end or removed on failure. Settings come from the configuration, with
 * test overrides applied on top.
 */
#include "shell/updater/updater.hpp"

#include "page_context/identity.hpp"
#include "page_context/updater_config.hpp"
#include "data/data_paths.hpp"
#include "engine/models/download/download_client.hpp"
#include "log/log.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/release_manifest.hpp"

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

namespace brimvale::shell::updater {
namespace {

namespace fs = std::filesystem;
namespace download = engine::models::download;

// The refusals of a release description or a signature, with their reasons.
InvokeError bad_release(std::string text) {
    return {std::move(text), ErrorCode::Service, std::string(app_error_reason_name(AppErrorReason::UpdateBadRelease))};
}
InvokeError bad_signature(std::string text) {
    return {std::move(text), ErrorCode::Service, std::string(app_error_reason_name(AppErrorReason::UpdateSignature))};
}
// A transfer that got no answer: network, timed out or a host unknown where the transfer says so.
InvokeError unreachable(const download::StreamOutcome& outcome, std::string text) {
    // The code is Network for each transfer failure; the finer reason is worked out from the
    // outcome.
    return {std::move(text), ErrorCode::Network, std::string(app_error_reason_name(download::transfer_reason(outcome)))};
}

constexpr std::string_view kLogTarget = "brimvale_lib::shell::updater";
constexpr std::string_view kUpdatesFolder = "updates";
constexpr std::string_view kPartialSuffix = ".part";
// Checks whose offers are remembered for a later download.
constexpr std::size_t kRememberedOffers = 16;
// Both ends are included, so a redirect answer such as 302 that reaches the caller counts as a
// failure.
constexpr long kFirstSuccessStatus = 200;
constexpr long kLastSuccessStatus = 299;

// Either spelling is enough to switch the option on. Only a JSON boolean counts: the text "true"
// or the number 1 leaves it off.
bool truthy(const nlohmann::json& object, const char* camel, const char* hyphenated) {
    for (const char* key : {camel, hyphenated}) {
        const auto it = object.find(key);
        if (it != object.end() && it->is_boolean() && it->get<bool>()) return true;
    }
    return false;
}

bool is_success(long status) { return status >= kFirstSuccessStatus && status <= kLastSuccessStatus; }

// The insecure_transport setting is deliberately absent here: it only lifts the https rule for
// manifest endpoints in check and does not change the client.
download::DownloadClient client_for(const UpdaterSettings& settings) {
    download::DownloadClient client;
    client.insecure = false;
    client.endpoints = download::DownloadEndpoints{};  // no redirect leaves the server
    client.endpoints.ca_file = settings.ca_file;
    return client;
}

// Lets through only ASCII letters, digits, dot, hyphen and underscore, so the name cannot hold a
// path separator or a percent escape. A leading dot is refused too, which rules out hidden files;
// the empty name is turned away first because front() needs a character.
bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return name.front() != '.';
}

// What a positive check remembers for the download it may be followed by.
struct Offer {
    std::string version;
    std::string url;
    std::string signature;
};

// One lock and one table serve every Updater in the process, so an offer made by one object can be
// downloaded through another.
std::mutex& offers_mutex() {
    static std::mutex mutex;
    return mutex;
}

// REQUIRES: offers_mutex() held.
std::map<std::uint64_t, Offer>& offers_locked() {
    // The map is ordered by number and numbers grow, so begin() is the oldest offer; check relies
    // on this when it evicts.
    static std::map<std::uint64_t, Offer> offers;
    return offers;
}

// Atomic, since a number is drawn before the table's lock is taken.
std::atomic<std::uint64_t> next_rid{1};

}  // namespace

UpdaterSettings updater_settings_from(const nlohmann::json& updater_object, const EnvLookup& env) {
    UpdaterSettings settings;
    // Entries that are not texts are skipped. The order is kept, as check tries the endpoints in
    // that order.
    if (const auto it = updater_object.find("endpoints"); it != updater_object.end() && it->is_array()) {
        for (const auto& endpoint : *it)
            if (endpoint.is_string()) settings.endpoints.push_back(endpoint.get<std::string>());
    }
    if (const auto it = updater_object.find("pubkey"); it != updater_object.end() && it->is_string()) {
        settings.pubkey = it->get<std::string>();
    }
    settings.insecure_transport =
        truthy(updater_object, "dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol");
    // Runs after the configuration is read so that the override wins, and it replaces the whole
    // endpoint list. An automated run without this override is flagged instead, which makes check
    // return before any request.
    if (auto endpoint = honoured_test_knob("BRIMVALE_TEST_UPDATER_ENDPOINT", env)) {
        settings.endpoints = {std::move(*endpoint)};
    } else if (read_test_knobs(env).automated_run) {
        settings.automated_without_server = true;
    }
    if (auto pubkey = honoured_test_knob("BRIMVALE_TEST_UPDATER_PUBKEY", env)) settings.pubkey = std::move(*pubkey);
    if (auto ca = honoured_test_knob("BRIMVALE_TEST_UPDATER_CA", env)) settings.ca_file = fs::path(*ca);
    return settings;
}

// The name is the last path segment without query or fragment: "/files/app-1.4.0.zip?x=1" gives
// "app-1.4.0.zip". An address ending in a slash leaves an empty segment, and one with "%20" holds
// a refused character; both get the fallback name built from the version.
std::string package_file_name(std::string_view url, std::string_view version) {
    std::string_view path = url.substr(0, url.find_first_of("?#"));
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (is_plain_file_name(last)) return std::string(last);
    return fmt::format("Brimvale-v{}.zip", version);
}

// Only stores its arguments; the folder is not created until the first download needs it.
Updater::Updater(UpdaterSettings settings, std::string current_version, fs::path updates_dir)
    : settings_(std::move(settings)),
      current_version_(std::move(current_version)),
      updates_dir_(std::move(updates_dir)) {}

// Gives JSON null when nothing newer is offered, else an object whose "rid" is the argument for
// download. A failed request, an unsuccessful status or an oversized body moves on to the next
// endpoint, but the first manifest read in full decides the result, even when it is malformed or
// offers nothing newer.
tl::expected<nlohmann::json, InvokeError> Updater::check() {
    if (settings_.automated_without_server) return tl::unexpected(std::string(kNoServerInAutomatedRuns));
    if (settings_.endpoints.empty()) return tl::unexpected(std::string(kNoEndpoints));
    if (!settings_.insecure_transport) {
        for (const auto& endpoint : settings_.endpoints)
            if (!endpoint.starts_with("https://")) return tl::unexpected(std::string(kInsecureEndpoint));
    }
    const auto current = page_context::SemanticVersion::parse(current_version_);
    if (!current) return tl::unexpected(fmt::format("the running version {} is not a semantic version", current_version_));

    const auto client = client_for(settings_);
    // Holds the latest endpoint's failure; each path that goes on to the next endpoint replaces
    // it, so the caller sees the last one.
    InvokeError last_error = bad_release(std::string(kInvalidReleaseJson));
    for (const auto& endpoint : settings_.endpoints) {
        std::string body;
        long status = 0;
        bool too_large = false;
        download::StreamHandlers handlers;
        // Returning false ends the transfer at the head, so an error page's body is not collected.
        // The status is kept outside because it is judged after the transfer.
        handlers.on_head = [&status](const download::ResponseHead& head) {
            status = head.status;
            return is_success(head.status);
        };
        handlers.on_chunk = [&body, &too_large](std::string_view chunk) {
            // Tested before the append, so `body` never grows past the limit; a manifest of
            // exactly kMaxManifestBytes still passes.
            if (body.size() + chunk.size() > kMaxManifestBytes) {
                too_large = true;
                return false;
            }
            body.append(chunk);
            return true;
        };
        const auto outcome = download::stream_get(client, endpoint, {"Accept: application/json"}, handlers);
        // Only real transfer failures are handled here. A stop requested by one of the handlers is
        // recognised below from `status` and `too_large`.
        if (outcome.end == download::StreamEnd::RequestFailed || outcome.end == download::StreamEnd::StreamFailed) {
            last_error = unreachable(outcome, fmt::format("{}: {}", kInvalidReleaseJson, outcome.error));
            // No network is an ordinary state; the check's answer carries the cause.
            log::debug(kLogTarget, "update manifest request failed: {}", outcome.error);
            continue;
        }
        if (!is_success(status)) {
            last_error = InvokeError(fmt::format("{}: HTTP {}", kInvalidReleaseJson, download::http_status_text(status)),
                                     ErrorCode::Service);
            log::warn(kLogTarget, "update manifest answered {}", status);
            continue;
        }
        if (too_large) {
            last_error =
                bad_release(fmt::format("{}: the manifest is larger than {} bytes", kInvalidReleaseJson, kMaxManifestBytes));
            continue;
        }
        auto manifest = parse_release_manifest(body);
        if (!manifest) return tl::unexpected(bad_release(manifest.error()));
        // An equal version is no update either: running 1.4.0, a manifest with 1.4.0 or 1.3.9
        // gives null and only 1.4.1 or the like goes on.
        if (manifest->version <= *current) {
            log::info(kLogTarget, "manifest offers {}; running {}: no update", manifest->version_text,
                      current_version_);
            return nlohmann::json(nullptr);
        }
        // The signature must at least decode before the offer is made.
        if (const auto signature = parse_signature(manifest->signature); !signature) {
            return tl::unexpected(bad_signature(signature.error()));
        }
        const auto rid = next_rid.fetch_add(1);
        {
            std::lock_guard lock(offers_mutex());
            auto& offers = offers_locked();
            // With 16 offers stored, the seventeenth pushes out the one with the lowest number,
            // and a later download of that number fails as unknown.
            offers[rid] = Offer{manifest->version_text, manifest->url, manifest->signature};
            while (offers.size() > kRememberedOffers) offers.erase(offers.begin());
        }
        log::info(kLogTarget, "update {} offered (running {})", manifest->version_text, current_version_);
        // Date and notes are written as null when the manifest had none, so the keys are always
        // present.
        return nlohmann::json{
            {"rid", rid},
            {"available", true},
            {"version", manifest->version_text},
            {"currentVersion", current_version_},
            {"date", manifest->pub_date ? nlohmann::json(*manifest->pub_date) : nlohmann::json(nullptr)},
            {"body", manifest->notes ? nlohmann::json(*manifest->notes) : nlohmann::json(nullptr)},
        };
    }
    return tl::unexpected(last_error);
}

// Returns the path of the verified package. The offer stays in the table, so the same number can
// be downloaded again after a failure.
tl::expected<fs::path, InvokeError> Updater::download(std::uint64_t rid, const DownloadEvents& events) {
    std::optional<Offer> offer;
    {
        std::lock_guard lock(offers_mutex());
        const auto it = offers_locked().find(rid);
        // Copied out so that the lock is not held during the transfer, and so that an eviction by
        // another check cannot pull the offer away.
        if (it != offers_locked().end()) offer = it->second;
    }
    if (!offer) return tl::unexpected(fmt::format("no update with resource id {}; check for updates again", rid));
    // Key and signature are parsed before anything is created or fetched, so a bad one costs no
    // download.
    const auto key = parse_public_key(settings_.pubkey);
    if (!key) return tl::unexpected(bad_signature(key.error()));
    const auto signature = parse_signature(offer->signature);
    if (!signature) return tl::unexpected(bad_signature(signature.error()));

    std::error_code ec;
    fs::create_directories(updates_dir_, ec);
    if (ec) return tl::unexpected(fmt::format("Failed to create {}: {}", updates_dir_.string(), ec.message()));
    const fs::path target = updates_dir_ / package_file_name(offer->url, offer->version);
    fs::path partial = target;
    partial += kPartialSuffix;
    // A leftover partial file is emptied, not resumed: the verifier starts with an empty hash and
    // must see the package from its first byte.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return tl::unexpected(fmt::format("Failed to create {}", partial.string()));

    MinisignVerifier verifier;
    long status = 0;
    download::StreamHandlers handlers;
    handlers.on_head = [&](const download::ResponseHead& head) {
        status = head.status;
        if (!is_success(head.status)) return false;
        // Sent only for a successful status, so a refused request produces no "Started". The
        // length is null when the head does not give one.
        events({"Started", {{"contentLength", head.content_length ? nlohmann::json(*head.content_length)
                                                                  : nlohmann::json(nullptr)}}});
        return true;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        // Hash and file get the same chunk in the same order, so the digest covers just what is
        // written. "Progress" reports this chunk's size, not a running total.
        verifier.update(chunk);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        events({"Progress", {{"chunkLength", chunk.size()}}});
        // A failed write stops the transfer at once and comes back below as ChunkRefused.
        return static_cast<bool>(out);
    };
    const auto outcome = download::stream_get(client_for(settings_), offer->url, {}, handlers);
    // Closed before the partial file is removed, checked or renamed. Closing also flushes the
    // buffer, so a full disk may show only now; the stream is therefore tested again after the
    // switch.
    out.close();
    // The removal's own error is ignored so that the caller gets the original cause.
    const auto discard = [&partial](InvokeError error) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        return tl::unexpected(std::move(error));
    };
    switch (outcome.end) {
        case download::StreamEnd::Complete: break;
        case download::StreamEnd::StoppedAtHead:
            return discard(InvokeError(
                fmt::format("Download request failed with status: {}", download::http_status_text(status)), ErrorCode::Service));
        case download::StreamEnd::ChunkRefused:
            return discard(fmt::format("Failed to write {}", partial.string()));
        default: return discard(unreachable(outcome, fmt::format("Download failed: {}", outcome.error)));
    }
    if (!out) return discard(fmt::format("Failed to write {}", partial.string()));
    // Reached only for a complete transfer, as finish needs the digest of the whole package.
    if (auto verified = verifier.finish(*key, *signature); !verified) {
        log::warn(kLogTarget, "update package {} refused: {}", offer->version, verified.error());
        return discard(bad_signature(verified.error()));
    }
    // Both names lie in the same folder, so this is a plain rename without copying, and it
    // replaces an earlier package of that name. Until here the final name does not refer to the
    // new bytes.
    fs::rename(partial, target, ec);
    if (ec) return discard(fmt::format("Failed to keep {}: {}", target.string(), ec.message()));
    events({"Finished", nlohmann::json(nullptr)});
    log::info(kLogTarget, "update package {} verified and kept at {}", offer->version, target.string());
    return target;
}

// Built on the first call and kept until the process ends, so later changes to the environment do
// not reach its settings. The configuration goes through text to become an nlohmann::json value.
Updater& process_updater() {
    static Updater updater(
        updater_settings_from(nlohmann::json::parse(page_context::updater_plugin_config().dump()), read_process_env),
        std::string(page_context::kAppVersion), data_paths::data_paths().cache_dir / kUpdatesFolder);
    return updater;
}

}  // namespace brimvale::shell::updater
