#pragma once
// The embedded web interface: every built file brotli-compressed in a
// perfect-hash table fixed at build time, the content-security-policy hash of
// every script file, and the table of each page's own inline hashes.

#include "page_context/asset_bundle_data.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::page_context {

// A source expression of the content security policy, tagged with the
// directive it belongs to.
enum class CspHashKind { Script, Style };
struct CspHash {
    CspHashKind kind = CspHashKind::Script;
    std::string expression;  // e.g. 'sha256-…'
    bool operator==(const CspHash&) const = default;
};

// One stored file as the table holds it.
struct StoredFile {
    std::string_view path;  // "/index.html", "/favicon.ico", "/assets/<name>"
    std::span<const unsigned char> compressed;
    std::size_t size = 0;  // uncompressed
};

class AssetBundle {
public:
    explicit AssetBundle(generated::BundleData data);

    // The bundle the build embedded into this executable.
    static AssetBundle embedded();

    // The decompressed bytes of the file at `path`, or nothing when the path
    // is not in the table (or its stored bytes do not decompress, which is
    // logged).
    std::optional<std::string> get(std::string_view path) const;
    // Every file with its stored (compressed) bytes, in table order.
    std::vector<StoredFile> files() const;
    // The script hashes followed by the page's own hashes; nothing for a page
    // the page-hash table does not list.
    std::vector<CspHash> page_hashes(std::string_view page) const;
    const std::vector<CspHash>& script_hashes() const { return script_hashes_; }
    // The favicon's picture decoded at build time: 256 x 256 RGBA, top row
    // first.
    std::span<const unsigned char> window_icon() const { return data_.window_icon; }

private:
    std::optional<std::size_t> file_slot(std::string_view path) const;

    generated::BundleData data_;
    std::vector<CspHash> script_hashes_;
};

}  // namespace brimvale::page_context
