/*
 * Builds a complete PNG file in memory from RGBA pixels and wraps it as a data URL. The pixel
 * buffer is checked against the dimensions, each row gets a filter byte, zlib compresses the
 * whole, and the result is framed in chunks with checksums. OpenSSL then supplies the base64 text.
 */
#include "engine/profiles/png_encoder.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <limits>

namespace brimvale::engine::profiles {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint8_t kBitDepth = 8;
constexpr std::uint8_t kColourTypeRgba = 6;
constexpr std::uint8_t kFilterNone = 0;
constexpr std::string_view kDataUrlPrefix = "data:image/png;base64,";

// Most significant byte first, as PNG stores its integers: 258 becomes 00 00 01 02.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Length, type, data, and the CRC-32 over type and data.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], std::span<const std::uint8_t> data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    // Kept as an offset because the inserts below may reallocate `out`. It is taken after the
    // length field, which the CRC must not cover.
    const std::size_t type_at = out.size();
    // The array's fifth character is the terminating NUL and is not written.
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, out.data() + type_at, static_cast<uInt>(4 + data.size()));
    put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_png_rgba(const platform::RgbaImage& image) {
    // Widened before multiplying: in 32 bits a width of 2^30 times 4 would wrap to 0.
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(image.width) * 4;
    // The exact size match is what keeps the row pointers in the loop below inside the buffer.
    if (image.width == 0 || image.height == 0 || image.pixels.size() != row_bytes * image.height) return std::nullopt;
    // zlib's one-shot calls take 32-bit lengths; icons are far below this.
    const std::uint64_t raw_size = (row_bytes + 1) * image.height;
    // Half the range leaves room for compressBound, whose result is larger than its input.
    if (raw_size > std::numeric_limits<uLong>::max() / 2) return std::nullopt;

    // Every scanline starts with its filter type byte.
    std::vector<std::uint8_t> raw;
    // A 16 x 16 icon needs (64 + 1) * 16 = 1040 bytes.
    raw.reserve(raw_size);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        raw.push_back(kFilterNone);
        const auto* row = image.pixels.data() + y * row_bytes;
        raw.insert(raw.end(), row, row + row_bytes);
    }
    // This is the worst-case size. compress2 replaces it with the length really written, and the
    // buffer is cut to that afterwards.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
        return std::nullopt;
    }
    packed.resize(packed_size);

    std::vector<std::uint8_t> header;
    put_u32(header, image.width);
    put_u32(header, image.height);
    header.insert(header.end(), {kBitDepth, kColourTypeRgba, 0 /*deflate*/, 0 /*adaptive filters*/, 0 /*no interlace*/});

    std::vector<std::uint8_t> png(kPngSignature.begin(), kPngSignature.end());
    // PNG requires IHDR as the first chunk and IEND as the last.
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", {});
    return png;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // EVP_EncodeBlock takes an int length and writes 4 bytes per 3, plus a NUL.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4 * 3)) return {};
    // Four input bytes need 8 characters plus the NUL, so 9. The returned count leaves out the
    // NUL, and the resize below removes it.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
    return out;
}

std::optional<std::string> png_data_url(const platform::RgbaImage& image) {
    auto png = encode_png_rgba(image);
    if (!png) return std::nullopt;
    return std::string(kDataUrlPrefix) + base64_encode(*png);
}

}  // namespace brimvale::engine::profiles
