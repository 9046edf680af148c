#pragma once
// The web interface's files, embedded into the executable at build time and
// served to the webview (brimvale://app/<path>) and to the test bridge, both
// through serve_interface_request.

#include "page_context/asset_bundle.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::shell {

struct Asset {
    std::string path;       // normalised, e.g. "index.html", "assets/main-1a2b.js"
    std::string mime_type;  // bare type, e.g. "text/javascript"
    std::string_view bytes;
    // Holds `bytes`: the file as read from the override folder or
    // decompressed from the bundle.
    std::shared_ptr<const std::string> owner;
};

// Turns a request path into the key of an interface file: a leading '/' is
// dropped, "" and "/" mean "index.html" and a path ending in '/' means the
// index.html of that folder. Rejects (nullopt) paths with a ".." or "."
// segment, empty segments ("a//b", "//etc"), backslashes and NUL bytes.
std::optional<std::string> normalize_asset_path(std::string_view path);

// Finds an interface file by request path (see normalize_asset_path). Reads
// from the override folder when one is set, else from the installed bundle.
std::optional<Asset> find_asset(std::string_view path);

// The files and the policy that the shells serve: the application context's
// asset bundle and content security policy. Until this is called the
// bundle embedded into the executable and the built-in policy are served.
// Process-wide; safe from any thread.
void install_interface(std::shared_ptr<const page_context::AssetBundle> bundle, std::string content_security_policy);

// One answer to a page request.
struct InterfaceResponse {
    Asset asset;
    // The Content-Security-Policy header of an HTML page, built for this
    // response (script hashes added, nonce placeholders filled); nothing
    // for other files.
    std::optional<std::string> content_security_policy;
};

// The answer to a request for `path` from a page: the file, or index.html
// for any path the interface lacks (a view's address, a mistyped or refused
// path). Never fails: index.html is always in the bundle.
InterfaceResponse serve_interface_request(std::string_view path);

// The MIME type for a file name, by extension (case-insensitive);
// "application/octet-stream" when unknown.
std::string mime_type_for(std::string_view path);

// The Content-Type header value for `mime_type`: text types get
// "; charset=utf-8".
std::string content_type_header(std::string_view mime_type);

// The paths of the installed bundle's files (without the leading '/'), sorted.
std::vector<std::string> embedded_asset_paths();

// Serves the interface from `dir` on disk instead of the embedded copy (for
// development against a running Vite build, and for tests that need pages of
// their own); nullopt returns to the embedded files. Process-wide; safe from
// any thread.
void set_asset_dir_override(std::optional<std::filesystem::path> dir);

}  // namespace brimvale::shell
