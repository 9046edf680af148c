#pragma once
// Byte sizes of ggml's tensor types as model files store them, for the file
// checks (which must not depend on the native library being loadable).
// Only the types a Whisper or llama.cpp model file may hold are listed.

#include <cstdint>
#include <optional>

namespace brimvale::engine::models {

struct GgmlTypeSize {
    std::uint32_t block_bytes;     // bytes of one block
    std::uint32_t block_elements;  // elements in one block
};

// Nothing for a type id that is unknown or was removed from ggml.
std::optional<GgmlTypeSize> ggml_type_size(std::uint32_t type);

// Bytes of a tensor of `elements` elements whose innermost dimension is
// `row_elements` long; nothing when the row is not a whole number of blocks
// or the count overflows.
std::optional<std::uint64_t> ggml_tensor_bytes(std::uint32_t type, std::uint64_t elements, std::uint64_t row_elements);

}  // namespace brimvale::engine::models
