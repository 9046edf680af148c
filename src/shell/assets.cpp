/*
 * Finds the interface's files and prepares them for serving, from an override folder when one is
 * set, else from an asset bundle. A request path is first normalized to a relative key, then
 * looked up in that one source, and the result owns its bytes. HTML pages also go through the
 * content security policy, which yields the page and the policy to send with it. The source and
 * policy are shared state behind one mutex; a request works on a copy, so a change made meanwhile
 * affects only later requests.
 */
#include "shell/assets.hpp"

#include "page_context/content_security_policy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

namespace brimvale::shell {
namespace {

constexpr std::string_view kIndexFile = "index.html";

struct MimeEntry {
    std::string_view extension;  // lower case, without the dot
    std::string_view type;
};

constexpr std::array kMimeTypes{
    MimeEntry{"html", "text/html"},
    MimeEntry{"htm", "text/html"},
    MimeEntry{"js", "text/javascript"},
    MimeEntry{"mjs", "text/javascript"},
    MimeEntry{"css", "text/css"},
    MimeEntry{"json", "application/json"},
    MimeEntry{"map", "application/json"},
    MimeEntry{"webmanifest", "application/manifest+json"},
    MimeEntry{"txt", "text/plain"},
    MimeEntry{"svg", "image/svg+xml"},
    MimeEntry{"png", "image/png"},
    MimeEntry{"jpg", "image/jpeg"},
    MimeEntry{"jpeg", "image/jpeg"},
    MimeEntry{"gif", "image/gif"},
    MimeEntry{"webp", "image/webp"},
    MimeEntry{"avif", "image/avif"},
    MimeEntry{"ico", "image/x-icon"},
    MimeEntry{"woff", "font/woff"},
    MimeEntry{"woff2", "font/woff2"},
    MimeEntry{"ttf", "font/ttf"},
    MimeEntry{"otf", "font/otf"},
    MimeEntry{"wasm", "application/wasm"},
    MimeEntry{"wav", "audio/wav"},
    MimeEntry{"mp3", "audio/mpeg"},
    MimeEntry{"ogg", "audio/ogg"},
    MimeEntry{"oga", "audio/ogg"},
    MimeEntry{"flac", "audio/flac"},
    MimeEntry{"webm", "audio/webm"},
};

// What is served: the override folder when set, else the bundle.
struct ServedInterface {
    std::optional<std::filesystem::path> override_dir;
    std::shared_ptr<const page_context::AssetBundle> bundle;
    std::string policy;
};

std::mutex& served_mutex() {
    static std::mutex mutex;
    return mutex;
}

// REQUIRES: served_mutex() held.
ServedInterface& served_locked() {
    // Starts with the embedded bundle and its policy, so lookups work before install_interface has
    // been called.
    static ServedInterface served{
        std::nullopt, std::make_shared<const page_context::AssetBundle>(page_context::AssetBundle::embedded()),
        page_context::content_security_policy()};
    return served;
}

// Returns a copy so that disk reads and page processing run without the lock. The copied
// shared_ptr keeps the bundle alive even if another one is installed meanwhile.
ServedInterface served_now() {
    std::lock_guard lock(served_mutex());
    return served_locked();
}

Asset owned_asset(const std::string& key, std::string content) {
    // The string lives on the heap because the asset holds a view into it: moving or copying the
    // shared pointer leaves the characters where they are, whereas moving a short string itself
    // could relocate them.
    auto owner = std::make_shared<const std::string>(std::move(content));
    Asset asset{key, mime_type_for(key), std::string_view(*owner), nullptr};
    asset.owner = std::move(owner);
    return asset;
}

// Expects a normalized key: joining an absolute path would discard `dir`. A missing file, a
// directory or a read error gives nothing, and the error_code form keeps a failed file check from
// throwing.
std::optional<Asset> read_override(const std::filesystem::path& dir, const std::string& key) {
    const auto file = dir / std::filesystem::path(key);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return owned_asset(key, std::move(content));
}

// An override folder replaces the bundle entirely: a file missing there is not looked up in the
// bundle. Bundle paths start with '/', so the key "index.html" becomes "/index.html".
std::optional<Asset> find_in(const ServedInterface& served, const std::string& key) {
    if (served.override_dir) return read_override(*served.override_dir, key);
    auto bytes = served.bundle->get("/" + key);
    if (!bytes) return std::nullopt;
    return owned_asset(key, std::move(*bytes));
}

}  // namespace

// Turns a request path into a relative key, or nothing if it is refused. Both "" and "/" give
// "index.html", and "docs/" gives "docs/index.html". "//a" is refused, since only one leading '/'
// is removed and the first segment is then empty.
std::optional<std::string> normalize_asset_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
        return std::nullopt;
    }
    if (path.starts_with('/')) path.remove_prefix(1);
    std::string key(path);
    if (key.empty() || key.ends_with('/')) key += kIndexFile;

    // Every segment must be a plain name: no "..", no ".", no empty segment
    // (a second leading '/' would be an absolute path on disk).
    std::string_view rest(key);
    while (true) {
        const auto slash = rest.find('/');
        const auto segment = rest.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return key;
}

// Strict lookup: a refused or unknown path gives nothing, without the fall back to the index page
// that serve_interface_request makes.
std::optional<Asset> find_asset(std::string_view path) {
    const auto key = normalize_asset_path(path);
    if (!key) return std::nullopt;
    return find_in(served_now(), *key);
}

void install_interface(std::shared_ptr<const page_context::AssetBundle> bundle, std::string content_security_policy) {
    // Bundle and policy change under one lock, so no request sees the new pages with the old
    // policy. An override folder already set stays in force.
    std::lock_guard lock(served_mutex());
    auto& served = served_locked();
    served.bundle = std::move(bundle);
    served.policy = std::move(content_security_policy);
}

InterfaceResponse serve_interface_request(std::string_view path) {
    // One snapshot serves the whole request, so the page, its hashes and the policy belong
    // together.
    const auto served = served_now();
    const auto key = normalize_asset_path(path);
    auto asset = key ? find_in(served, *key) : std::nullopt;
    // A refused path or one without a file gets the index page instead of an error, so "/settings"
    // still loads the interface when no such file exists.
    if (!asset) asset = find_in(served, std::string(kIndexFile));
    if (!asset) {
        // Only an override folder without index.html gets here.
        return InterfaceResponse{owned_asset(std::string(kIndexFile), ""), std::nullopt};
    }
    if (asset->mime_type != "text/html") return InterfaceResponse{std::move(*asset), std::nullopt};
    const auto hashes = served.bundle->page_hashes("/" + asset->path);
    auto page = page_context::serve_page_under_policy(served.policy, hashes, std::string(asset->bytes),
                                                 page_context::random_nonce);
    // The page text comes back from the policy step as a new string, so it needs an asset of its
    // own under the same path.
    auto html = owned_asset(asset->path, std::move(page.html));
    return InterfaceResponse{std::move(html), std::move(page.policy)};
}

// Looks only at the last segment, so a dot in a folder name doesn't count: "v1.2/readme" has no
// extension and gets the generic binary type. "app.min.JS" is looked up as "js".
std::string mime_type_for(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string extension(name.substr(dot + 1));
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 would give where char is signed.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& entry : kMimeTypes) {
        if (entry.extension == extension) return std::string(entry.type);
    }
    return "application/octet-stream";
}

// Expects a bare type without parameters: "text/html" becomes "text/html; charset=utf-8", while
// "image/png" stays as it is.
std::string content_type_header(std::string_view mime_type) {
    std::string header(mime_type);
    const bool textual = mime_type.starts_with("text/") || mime_type == "application/json" ||
                         mime_type == "application/manifest+json" || mime_type == "image/svg+xml";
    if (textual) header += "; charset=utf-8";
    return header;
}

// Lists the currently installed bundle, even while an override folder is set. Dropping the leading
// '/' gives the same form as normalized keys.
std::vector<std::string> embedded_asset_paths() {
    std::vector<std::string> paths;
    for (const auto& file : served_now().bundle->files()) paths.emplace_back(file.path.substr(1));
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Passing nothing goes back to the installed bundle, which the override leaves untouched.
void set_asset_dir_override(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(served_mutex());
    served_locked().override_dir = std::move(dir);
}

}  // namespace brimvale::shell
