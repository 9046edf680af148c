/*
 * Looks up embedded files and page hashes in tables generated at build time. A path is hashed to a
 * slot, the slot's key is compared with the path, and only then are the bytes decompressed, anew
 * on each get().
 */
#include "page_context/asset_bundle.hpp"

#include "page_context/perfect_hash.hpp"
#include "log/log.hpp"

#include <brotli/decode.h>

namespace brimvale::page_context {
namespace {

constexpr std::string_view kLogTarget = "brimvale_lib::context::asset_bundle";

}  // namespace

AssetBundle::AssetBundle(generated::BundleData data) : data_(data) {
    script_hashes_.reserve(data_.script_hashes.size());
    for (const auto expression : data_.script_hashes) {
        script_hashes_.push_back(CspHash{CspHashKind::Script, std::string(expression)});
    }
}

AssetBundle AssetBundle::embedded() { return AssetBundle(generated::bundle_data()); }

// A perfect hash gives some slot even for a path it was not built from, so the stored path must be
// compared. Empty tables are turned away first, as they have no slot to give.
std::optional<std::size_t> AssetBundle::file_slot(std::string_view path) const {
    if (data_.files.empty() || data_.file_seeds.empty()) return std::nullopt;
    const auto slot = perfect_hash_slot(data_.file_seeds, data_.files.size(), path);
    if (data_.files[slot].path != path) return std::nullopt;
    return slot;
}

std::optional<std::string> AssetBundle::get(std::string_view path) const {
    const auto slot = file_slot(path);
    if (!slot) return std::nullopt;
    const auto& row = data_.files[*slot];
    std::string bytes(row.size, '\0');
    // The decoder takes the buffer's capacity in this variable and leaves the number of bytes
    // written, so output shorter than the recorded size is caught as well as a decoding error.
    std::size_t decoded = row.size;
    const auto result = BrotliDecoderDecompress(row.compressed_size, data_.blob.data() + row.offset, &decoded,
                                                reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != row.size) {
        log::error(kLogTarget, "embedded file {} does not decompress", path);
        return std::nullopt;
    }
    return bytes;
}

std::vector<StoredFile> AssetBundle::files() const {
    std::vector<StoredFile> out;
    out.reserve(data_.files.size());
    for (const auto& row : data_.files) {
        out.push_back(StoredFile{row.path, data_.blob.subspan(row.offset, row.compressed_size), row.size});
    }
    return out;
}

std::vector<CspHash> AssetBundle::page_hashes(std::string_view page) const {
    if (data_.pages.empty() || data_.page_seeds.empty()) return {};
    const auto slot = perfect_hash_slot(data_.page_seeds, data_.pages.size(), page);
    // An unlisted page gets an empty list, not the script hashes.
    if (data_.pages[slot] != page) return {};
    // No page carries inline hashes of its own: the list is the script hashes.
    return script_hashes_;
}

}  // namespace brimvale::page_context
