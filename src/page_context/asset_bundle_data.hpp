#pragma once
// The tables that the build generates from the built web interface
// (cmake/make_asset_bundle.mjs). Only asset_bundle.cpp reads them.

#include <cstdint>
#include <span>
#include <string_view>

namespace brimvale::page_context::generated {

// One file of the interface: its URL path and where its brotli-compressed
// bytes sit in the blob.
struct BundleFileRow {
    std::string_view path;
    std::uint32_t offset;
    std::uint32_t compressed_size;
    std::uint32_t size;  // uncompressed
};

struct BundleData {
    std::span<const BundleFileRow> files;  // in perfect-hash slot order
    std::span<const std::uint32_t> file_seeds;
    std::span<const unsigned char> blob;
    std::span<const std::string_view> script_hashes;  // 'sha256-…' source expressions
    std::span<const std::string_view> pages;          // page-hash table keys, slot order
    std::span<const std::uint32_t> page_seeds;
    std::span<const unsigned char> window_icon;  // 256 x 256 RGBA, top row first
};

// Lives for the whole process.
BundleData bundle_data();

}  // namespace brimvale::page_context::generated
