#pragma once
// The web interface's files, embedded into the executable at build time and
// served to the webview (brimvale://app/<path>) and to the test bridge.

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
    // Keeps `bytes` alive for a file read from the override folder; empty for
    // embedded files, whose bytes live as long as the process.
    std::shared_ptr<const std::string> owner;
};

// The content security policy of every page: only the interface's own
// scripts, styles, images, fonts and connections (inline styles are allowed
// because components set style attributes; inline scripts and eval are not).
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; media-src 'self' data: blob:; font-src 'self' data:; "
    "connect-src 'self'; worker-src 'self' blob:; object-src 'none'; base-uri 'self'; "
    "form-action 'none'; frame-ancestors 'none'";

// Turns a request path into the key of an interface file: a leading '/' is
// dropped, "" and "/" mean "index.html" and a path ending in '/' means the
// index.html of that folder. Rejects (nullopt) paths with a ".." or "."
// segment, empty segments ("a//b", "//etc"), backslashes and NUL bytes.
std::optional<std::string> normalize_asset_path(std::string_view path);

// Finds an interface file by request path (see normalize_asset_path). Reads
// from the override folder when one is set, else from the embedded files.
std::optional<Asset> find_asset(std::string_view path);

// The MIME type for a file name, by extension (case-insensitive);
// "application/octet-stream" when unknown.
std::string mime_type_for(std::string_view path);

// The Content-Type header value for `mime_type`: text types get
// "; charset=utf-8".
std::string content_type_header(std::string_view mime_type);

// The paths of the embedded files, sorted.
std::vector<std::string> embedded_asset_paths();

// Serves the interface from `dir` on disk instead of the embedded copy (for
// development against a running Vite build, and for tests that need pages of
// their own); nullopt returns to the embedded files. Process-wide; safe from
// any thread.
void set_asset_dir_override(std::optional<std::filesystem::path> dir);

}  // namespace brimvale::shell
