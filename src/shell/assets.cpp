#include "shell/assets.hpp"

#include "shell/embedded_files.hpp"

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

std::mutex& override_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::filesystem::path>& override_dir() {
    static std::optional<std::filesystem::path> dir;
    return dir;
}

std::optional<Asset> read_override(const std::filesystem::path& dir, const std::string& key) {
    const auto file = dir / std::filesystem::path(key);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    auto content = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    Asset asset{key, mime_type_for(key), std::string_view(*content), nullptr};
    asset.owner = std::move(content);
    return asset;
}

std::optional<Asset> find_embedded(const std::string& key) {
    const auto files = detail::embedded_files();
    const auto it = std::lower_bound(files.begin(), files.end(), key,
                                     [](const detail::EmbeddedFile& file, const std::string& wanted) {
                                         return std::string_view(file.path) < wanted;
                                     });
    if (it == files.end() || std::string_view(it->path) != key) return std::nullopt;
    const auto size = static_cast<std::size_t>(it->end - it->begin);
    return Asset{key, mime_type_for(key), std::string_view(reinterpret_cast<const char*>(it->begin), size), nullptr};
}

}  // namespace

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

std::optional<Asset> find_asset(std::string_view path) {
    const auto key = normalize_asset_path(path);
    if (!key) return std::nullopt;
    std::optional<std::filesystem::path> dir;
    {
        std::lock_guard lock(override_mutex());
        dir = override_dir();
    }
    if (dir) return read_override(*dir, *key);
    return find_embedded(*key);
}

std::string mime_type_for(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string extension(name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& entry : kMimeTypes) {
        if (entry.extension == extension) return std::string(entry.type);
    }
    return "application/octet-stream";
}

std::string content_type_header(std::string_view mime_type) {
    std::string header(mime_type);
    const bool textual = mime_type.starts_with("text/") || mime_type == "application/json" ||
                         mime_type == "application/manifest+json" || mime_type == "image/svg+xml";
    if (textual) header += "; charset=utf-8";
    return header;
}

std::vector<std::string> embedded_asset_paths() {
    std::vector<std::string> paths;
    for (const auto& file : detail::embedded_files()) paths.emplace_back(file.path);
    return paths;
}

void set_asset_dir_override(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(override_mutex());
    override_dir() = std::move(dir);
}

}  // namespace brimvale::shell
