#pragma once
// PNG encoding of 8-bit RGBA images and the data-URL form the interface
// shows them in. Pure functions over zlib; no platform involved.

#include "platform/app_icons.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brimvale::engine::profiles {

// The PNG file of `image`: colour type 6 (RGBA), 8 bits per sample, no
// interlacing, one IDAT chunk. Nothing when the image is empty or its pixel
// buffer does not hold width * height * 4 bytes.
std::optional<std::vector<std::uint8_t>> encode_png_rgba(const platform::RgbaImage& image);

// Standard base64 (RFC 4648 alphabet, '=' padding).
std::string base64_encode(std::span<const std::uint8_t> bytes);

// "data:image/png;base64," followed by the base64 text of the PNG file of
// `image`; nothing when it cannot be encoded.
std::optional<std::string> png_data_url(const platform::RgbaImage& image);

}  // namespace brimvale::engine::profiles
