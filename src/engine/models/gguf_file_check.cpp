/*
 * Walks a GGUF header from front to back and returns the first reason to reject it. One reader
 * passes through the header fields, metadata and tensor descriptions, so each step must consume
 * exactly its own bytes for the next to start in the right place. Metadata can change the
 * alignment, which decides where the data starts and how tensors are spaced. Offsets and sizes are
 * collected on the way and compared with the file size at the end.
 */
#include "engine/models/gguf_file_check.hpp"

#include "engine/models/ggml_types.hpp"
#include "engine/models/model_file_reader.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <set>
#include <vector>

namespace brimvale::engine::models {
namespace {

constexpr std::uint32_t kGgufMagic = 0x46554747;  // "GGUF"
constexpr std::uint32_t kMinVersion = 2;
constexpr std::uint32_t kMaxVersion = 3;
constexpr std::uint32_t kMaxDims = 4;
constexpr const char* kAlignmentKey = "general.alignment";

// The values are the type ids stored in the file, so the order matters: kUint8 is 0, kString 8,
// kArray 9 and kFloat64 12. kTypeCount, 13, is the first id out of range.
enum ValueType : std::uint32_t {
    kUint8, kInt8, kUint16, kInt16, kUint32, kInt32, kFloat32, kBool, kString, kArray, kUint64, kInt64, kFloat64,
    kTypeCount,
};

using Fail = tl::unexpected<std::string>;

// Gives 0 for strings, arrays and unknown ids; skip_value relies on that to refuse unknown types.
std::uint64_t scalar_bytes(std::uint32_t type) {
    switch (type) {
        case kUint8: case kInt8: case kBool: return 1;
        case kUint16: case kInt16: return 2;
        case kUint32: case kInt32: case kFloat32: return 4;
        case kUint64: case kInt64: case kFloat64: return 8;
        default: return 0;
    }
}

bool read_string(ModelFileReader& r, std::string& out, std::uint64_t limit) {
    std::uint64_t length = 0;
    return r.read(length) && length <= limit && r.read_string(out, length);
}

bool skip_string(ModelFileReader& r) {
    std::uint64_t length = 0;
    return r.read(length) && r.skip(length);
}

tl::expected<void, std::string> skip_value(ModelFileReader& r, std::uint32_t type, const std::string& key) {
    if (type == kString) {
        if (!skip_string(r)) return Fail(fmt::format("metadata '{}' runs past the end of the file", key));
        return {};
    }
    if (type == kArray) {
        std::uint32_t element = 0;
        std::uint64_t count = 0;
        if (!r.read(element) || !r.read(count)) return Fail(fmt::format("metadata '{}' runs past the end of the file", key));
        // Ruling out nested arrays and unknown ids here, and handling strings below, leaves only
        // fixed-size elements, so `each` cannot be 0 in the later division.
        if (element == kArray || element >= kTypeCount) return Fail(fmt::format("metadata '{}' has an invalid array type", key));
        if (element == kString) {
            for (std::uint64_t i = 0; i < count; ++i) {
                if (!skip_string(r)) return Fail(fmt::format("metadata '{}' runs past the end of the file", key));
            }
            return {};
        }
        const std::uint64_t each = scalar_bytes(element);
        // Dividing first keeps count * each from overflowing: with 100 bytes left and 8-byte
        // elements, a count of 13 exceeds 12 and is refused before multiplying.
        if (count > r.remaining() / each || !r.skip(count * each)) {
            return Fail(fmt::format("metadata '{}' runs past the end of the file", key));
        }
        return {};
    }
    const std::uint64_t bytes = scalar_bytes(type);
    if (bytes == 0) return Fail(fmt::format("metadata '{}' has an unknown type {}", key, type));
    if (!r.skip(bytes)) return Fail(fmt::format("metadata '{}' runs past the end of the file", key));
    return {};
}

// Rounds up to a multiple of alignment, which must not be 0. padded(100, 32) adds 28 and gives
// 128; the outer remainder turns a full step into 0, so padded(96, 32) stays 96.
std::uint64_t padded(std::uint64_t value, std::uint64_t alignment) {
    return value + (alignment - value % alignment) % alignment;
}

}  // namespace

tl::expected<void, std::string> check_gguf_stream(std::istream& in, std::uint64_t size) {
    ModelFileReader r(in, size);
    std::uint32_t magic = 0, version = 0;
    if (!r.read(magic) || magic != kGgufMagic) return Fail("not a GGUF file (bad magic)");
    if (!r.read(version) || version < kMinVersion || version > kMaxVersion) return Fail("unsupported GGUF version");
    std::uint64_t n_tensors = 0, n_kv = 0;
    if (!r.read(n_tensors) || !r.read(n_kv)) return Fail("the file ends inside the header");

    std::uint64_t alignment = kDefaultGgufAlignment;
    std::set<std::string> keys;
    for (std::uint64_t i = 0; i < n_kv; ++i) {
        std::string key;
        std::uint32_t type = 0;
        if (!read_string(r, key, kMaxGgufKeyBytes) || !r.read(type)) return Fail("the file ends inside the metadata");
        if (!keys.insert(key).second) return Fail(fmt::format("metadata '{}' appears twice", key));
        if (key == kAlignmentKey) {
            std::uint32_t value = 0;
            if (type != kUint32 || !r.read(value)) return Fail("general.alignment is not a 32-bit number");
            // A power of two shares no bit with the number below it: 64 & 63 is 0, while 48 & 47
            // is 32 and is refused. Zero would pass that test, so it is checked separately.
            if (value == 0 || (value & (value - 1)) != 0) return Fail("general.alignment is not a power of two");
            alignment = value;
            continue;
        }
        if (auto ok = skip_value(r, type, key); !ok) return ok;
    }

    struct Placement {
        std::uint64_t offset, bytes;
    };
    std::vector<Placement> placements;
    std::set<std::string> names;
    for (std::uint64_t i = 0; i < n_tensors; ++i) {
        std::string name;
        std::uint32_t dims = 0, type = 0;
        if (!read_string(r, name, std::numeric_limits<std::uint64_t>::max()) || !r.read(dims)) {
            return Fail("the file ends inside the tensor descriptions");
        }
        if (name.size() > kMaxGgufTensorNameBytes) return Fail("a tensor name is too long");
        if (!names.insert(name).second) return Fail(fmt::format("tensor '{}' appears twice", name));
        if (dims < 1 || dims > kMaxDims) return Fail(fmt::format("tensor '{}' has {} dimensions", name, dims));
        std::uint64_t elements = 1, row = 0;
        for (std::uint32_t d = 0; d < dims; ++d) {
            std::int64_t ne = 0;
            if (!r.read(ne)) return Fail("the file ends inside the tensor descriptions");
            // The division keeps the element count within the signed 64-bit range before
            // multiplying. A dimension of 0 is allowed, skips the division and makes the tensor
            // empty.
            if (ne < 0 || (ne > 0 && elements > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) /
                                                    static_cast<std::uint64_t>(ne))) {
                return Fail(fmt::format("tensor '{}' has an impossible shape", name));
            }
            elements *= static_cast<std::uint64_t>(ne);
            if (d == 0) row = static_cast<std::uint64_t>(ne);
        }
        std::uint64_t offset = 0;
        if (!r.read(type) || !r.read(offset)) return Fail("the file ends inside the tensor descriptions");
        // An empty tensor takes 0 bytes without asking ggml_tensor_bytes, which refuses a row of 0
        // elements; its type id must still be known.
        const auto bytes = elements == 0 ? std::optional<std::uint64_t>(0) : ggml_tensor_bytes(type, elements, row);
        if (!ggml_type_size(type) || !bytes) return Fail(fmt::format("tensor '{}' has an unknown type or a partial block", name));
        placements.push_back({offset, *bytes});
    }

    const std::uint64_t data_start = padded(r.position(), alignment);
    if (data_start > size) return Fail("the file ends before the tensor data");
    const std::uint64_t data_size = size - data_start;
    std::uint64_t next = 0;
    for (const auto& p : placements) {
        // Tensors must follow each other in description order, the first at offset 0. A Q4_0
        // tensor of 64 by 2 elements has 4 blocks of 18 bytes, so it ends at 72 and, with
        // alignment 32, the next must start at 96.
        if (p.offset != next) return Fail("a tensor's data is not where the file's layout puts it");
        // Comparing the offset first keeps the unsigned subtraction from wrapping.
        if (p.offset > data_size || p.bytes > data_size - p.offset) return Fail("the file ends inside the tensor data");
        next = padded(p.offset + p.bytes, alignment);
    }
    return {};
}

tl::expected<void, std::string> check_gguf_file(const std::filesystem::path& path) {
    return check_model_file(path, check_gguf_stream);
}

}  // namespace brimvale::engine::models
