#include "engine/models/ggml_types.hpp"

#include <array>
#include <limits>

namespace brimvale::engine::models {
namespace {

// Indexed by ggml's type id; {0, 0} marks an id with no type.
constexpr std::array<GgmlTypeSize, 43> kTypeSizes = {{
    {4, 1},      // F32
    {2, 1},      // F16
    {18, 32},    // Q4_0
    {20, 32},    // Q4_1
    {0, 0},      // removed
    {0, 0},      // removed
    {22, 32},    // Q5_0
    {24, 32},    // Q5_1
    {34, 32},    // Q8_0
    {36, 32},    // Q8_1
    {84, 256},   // Q2_K
    {110, 256},  // Q3_K
    {144, 256},  // Q4_K
    {176, 256},  // Q5_K
    {210, 256},  // Q6_K
    {292, 256},  // Q8_K
    {66, 256},   // IQ2_XXS
    {74, 256},   // IQ2_XS
    {98, 256},   // IQ3_XXS
    {50, 256},   // IQ1_S
    {18, 32},    // IQ4_NL
    {110, 256},  // IQ3_S
    {82, 256},   // IQ2_S
    {136, 256},  // IQ4_XS
    {1, 1},      // I8
    {2, 1},      // I16
    {4, 1},      // I32
    {8, 1},      // I64
    {8, 1},      // F64
    {56, 256},   // IQ1_M
    {2, 1},      // BF16
    {0, 0},      // removed
    {0, 0},      // removed
    {0, 0},      // removed
    {54, 256},   // TQ1_0
    {66, 256},   // TQ2_0
    {0, 0},      // removed
    {0, 0},      // removed
    {0, 0},      // removed
    {17, 32},    // MXFP4
    {0, 0},      // NVFP4: not accepted in model files here
    {0, 0},      // Q1_0: not accepted in model files here
    {0, 0},      // Q2_0: not accepted in model files here
}};

}  // namespace

std::optional<GgmlTypeSize> ggml_type_size(std::uint32_t type) {
    if (type >= kTypeSizes.size() || kTypeSizes[type].block_elements == 0) return std::nullopt;
    return kTypeSizes[type];
}

std::optional<std::uint64_t> ggml_tensor_bytes(std::uint32_t type, std::uint64_t elements, std::uint64_t row_elements) {
    const auto size = ggml_type_size(type);
    if (!size || row_elements == 0 || row_elements % size->block_elements != 0) return std::nullopt;
    const std::uint64_t blocks = elements / size->block_elements;
    if (blocks > std::numeric_limits<std::uint64_t>::max() / size->block_bytes) return std::nullopt;
    return blocks * size->block_bytes;
}

}  // namespace brimvale::engine::models
