// The structural checks that run before whisper.cpp or llama.cpp reads a model
// file: damaged copies of the tiny Whisper fixture and of a small GGUF file
// written here must be refused with a reason, the intact files accepted, and
// the Whisper load path must answer a model-load error instead of handing a
// damaged file to whisper.cpp.

#include "engine/models/ggml_file_check.hpp"
#include "engine/models/ggml_types.hpp"
#include "engine/models/gguf_file_check.hpp"
#include "engine/whisper/whisper_model.hpp"

#include <ggml.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace brimvale::engine::models;

namespace {

using Bytes = std::string;

// A file that cannot be opened gives an empty string, not an error; the size check in
// IntactFixturePasses is what catches a missing fixture.
Bytes read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Overwrites bytes in place in the machine's own byte order, without growing the string: at +
// sizeof(T) must lie within b. memcpy is used because the offsets need not be aligned for T.
template <typename T>
void put(Bytes& b, std::size_t at, T value) {
    std::memcpy(b.data() + at, &value, sizeof(T));
}

// Callers name T explicitly because its width is the layout: a bare 3 would be written as an int
// of 4 bytes where a field may need 8.
template <typename T>
void append(Bytes& b, T value) {
    b.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

tl::expected<void, std::string> check_ggml(const Bytes& b) {
    std::istringstream in(b);
    return check_ggml_whisper_stream(in, b.size());
}

tl::expected<void, std::string> check_gguf(const Bytes& b) {
    std::istringstream in(b);
    return check_gguf_stream(in, b.size());
}

// Offsets in the GGML layout: magic, then eleven 32-bit hyper-parameters.
constexpr std::size_t kHparams = 4;
// Counted from 0 after the magic, this is hyper-parameter 5, at byte 4 + 20 = 24; the text layer
// count is number 8, at byte 36.
constexpr std::size_t kTextCtx = kHparams + 5 * 4;
constexpr std::size_t kTextLayer = kHparams + 8 * 4;
// The header ends at 4 + 44 = 48 bytes. The vocabulary then starts at 48 + 8 + 64,320 = 64,376.
constexpr std::size_t kMelTable = kHparams + 11 * 4;
// The fixture's mel table: 80 x 201 floats after its two sizes.
constexpr std::size_t kVocabulary = kMelTable + 8 + 80 * 201 * 4;

// Read once on first use and shared by the tests, so each case has to copy it before damaging it.
const Bytes& fixture() {
    static const Bytes bytes = read_all(BRIMVALE_TINY_WHISPER_MODEL);
    return bytes;
}

// Where the first tensor header starts: after the vocabulary's words.
std::size_t first_tensor(const Bytes& b) {
    // A 32-bit word count comes first, then for each word a 32-bit length and its bytes; a word of
    // 2 bytes moves the position on by 6. Lengths are taken as they stand, so only the intact
    // fixture may be passed in.
    std::int32_t words = 0;
    std::memcpy(&words, b.data() + kVocabulary, 4);
    std::size_t at = kVocabulary + 4;
    for (std::int32_t i = 0; i < words; ++i) {
        std::uint32_t length = 0;
        std::memcpy(&length, b.data() + at, 4);
        at += 4 + length;
    }
    return at;
}

}  // namespace

TEST(GgmlWhisperFileCheck, IntactFixturePasses) {
    ASSERT_GT(fixture().size(), kVocabulary);
    const auto ok = check_ggml(fixture());
    EXPECT_TRUE(ok) << ok.error();
}

TEST(GgmlWhisperFileCheck, DamagedCopiesAreRefusedWithTheirReason) {
    const Bytes& good = fixture();
    const std::size_t tensors = first_tensor(good);
    // The copy is built only when its case runs, so one damaged model is in memory at a time. The
    // lambdas capture good and tensors by reference, and both must outlive the table. The reason
    // is a fragment looked for in the error text.
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        const char* reason;
    };
    // A tensor header is three 32-bit fields (dimension count, name length, type at +8), then the
    // sizes from +12, then the name. With two dimensions the name starts at +20, where flipping
    // 0x20 turns the 'e' of encoder into 'E'. Cuts are placed by section: 30 bytes is short of the
    // 48-byte header, and one extra byte reads as the start of another tensor.
    const std::vector<Case> cases = {
        {"30-byte prefix", [&] { return good.substr(0, 30); }, "ends inside the hyper-parameters"},
        {"bad magic", [&] { Bytes b = good; b[0] = 'x'; return b; }, "bad magic"},
        {"n_text_ctx 2^30", [&] { Bytes b = good; put<std::int32_t>(b, kTextCtx, 1 << 30); return b; }, "n_text_ctx"},
        {"a million text layers", [&] { Bytes b = good; put<std::int32_t>(b, kTextLayer, 1'000'000); return b; },
         "n_text_layer"},
        {"cut after the header", [&] { return good.substr(0, kMelTable); }, "mel filter table"},
        {"cut inside the mel table", [&] { return good.substr(0, kMelTable + 1000); }, "mel filter table"},
        {"cut inside the vocabulary", [&] { return good.substr(0, kVocabulary + 5000); }, "vocabulary"},
        {"cut after the vocabulary", [&] { return good.substr(0, tensors); }, "tensors present"},
        {"missing its last byte", [&] { return good.substr(0, good.size() - 1); }, "ends inside the data"},
        {"one byte too many", [&] { return good + '\0'; }, "ends inside a tensor header"},
        {"unknown tensor name", [&] { Bytes b = good; b[tensors + 12 + 8] ^= 0x20; return b; }, "unknown tensor"},
        {"wrong shape", [&] { Bytes b = good; put<std::int32_t>(b, tensors + 12, 63); return b; }, "has shape"},
        {"unknown tensor type", [&] { Bytes b = good; put<std::int32_t>(b, tensors + 8, 4); return b; }, "type 4"},
        {"a tensor twice", [&] {
             // The first tensor (the encoder's positional embedding, 1500 x 64 f32) repeated.
             const std::size_t length = 12 + 8 + std::strlen("encoder.positional_embedding") + 1500 * 64 * 4;
             // The length comes to 20 + 28 + 384,000 = 384,048 bytes, one full tensor record, so
             // the repeated name is the only thing wrong with the file.
             return good + good.substr(tensors, length);
         }, "appears twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = check_ggml(c.make());
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.reason), std::string::npos) << result.error();
    }
}

// Loads a good model first and a damaged one into the same slot after it. The failed load must
// report its error and leave the slot as it was, so the model already in use stays available.
TEST(GgmlWhisperFileCheck, DamagedActiveModelGivesAModelLoadErrorAndKeepsTheLoadedOne) {
    using namespace brimvale::engine::whisper;
    const fs::path dir = fs::path(testing::TempDir()) / "ggml-check-load";
    fs::create_directories(dir);
    const fs::path damaged = dir / "ggml-damaged.bin";
    // The stream is a temporary, closed at the end of this statement, so the 30 bytes are on disk
    // before the loader opens the file.
    std::ofstream(damaged, std::ios::binary) << fixture().substr(0, 30);

    WhisperSlot slot;
    ASSERT_TRUE(load_whisper_model(slot, BRIMVALE_TINY_WHISPER_MODEL, "tiny-fixture"));
    const auto failed = load_whisper_model(slot, damaged.string(), "damaged");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), brimvale::AppErrorKind::ModelLoad);
    EXPECT_NE(failed.error().display().find("invalid model file"), std::string::npos) << failed.error().display();
    const auto still = slot.model();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->model_name, "tiny-fixture");
}

// Two functions share the name ggml_type_size: a plain integer selects the project's table, the
// cast to ggml_type selects the one from ggml. Types the table does not list are skipped, so this
// checks the entries it has, not that it is complete.
TEST(GgmlTypeSizes, MatchTheLinkedGgml) {
    for (std::uint32_t type = 0; type < GGML_TYPE_COUNT; ++type) {
        const auto ours = ggml_type_size(type);
        if (!ours) continue;
        SCOPED_TRACE(ggml_type_name(static_cast<ggml_type>(type)));
        EXPECT_EQ(ours->block_bytes, ggml_type_size(static_cast<ggml_type>(type)));
        EXPECT_EQ(ours->block_elements, static_cast<std::uint32_t>(ggml_blck_size(static_cast<ggml_type>(type))));
    }
}

namespace {

// A GGUF string is a 64-bit length followed by the bytes, with no terminator; "w" takes 9 bytes.
void append_string(Bytes& b, const std::string& s) {
    append<std::uint64_t>(b, s.size());
    b += s;
}

// A GGUF v3 file with one string, one string array and one number of
// metadata, and two f32 tensors of 8 and 4 elements, padded to 32 bytes.
Bytes small_gguf() {
    Bytes b = "GGUF";
    append<std::uint32_t>(b, 3);
    append<std::uint64_t>(b, 2);  // tensors
    append<std::uint64_t>(b, 3);  // metadata entries
    append_string(b, "general.architecture");
    append<std::uint32_t>(b, 8);
    append_string(b, "llama");
    append_string(b, "tokenizer.ggml.tokens");
    // An array value needs two type tags: 9 for the array itself, then 8 for its string elements,
    // followed by the element count.
    append<std::uint32_t>(b, 9);
    append<std::uint32_t>(b, 8);
    append<std::uint64_t>(b, 2);
    append_string(b, "a");
    append_string(b, "b");
    append_string(b, "llama.context_length");
    append<std::uint32_t>(b, 4);
    append<std::uint32_t>(b, 2048);
    // Each description holds the name, dimension count, sizes, type and offset into the data
    // section. "w" has 4 x 2 floats, 32 bytes at offset 0, so "v" starts at 32 and takes 16.
    append_string(b, "w");
    append<std::uint32_t>(b, 2);
    append<std::int64_t>(b, 4);
    append<std::int64_t>(b, 2);
    append<std::uint32_t>(b, 0);
    append<std::uint64_t>(b, 0);
    append_string(b, "v");
    append<std::uint32_t>(b, 1);
    append<std::int64_t>(b, 4);
    append<std::uint32_t>(b, 0);
    append<std::uint64_t>(b, 32);
    // The descriptions end at byte 242, which rounds up to 256. With the 48 data bytes the file is
    // 304 bytes long, and the cases below depend on these positions.
    b.resize((b.size() + 31) / 32 * 32, '\0');
    b.append(32 + 16, '\1');
    return b;
}

}  // namespace

TEST(GgufFileCheck, SmallFilePassesAndDamagedCopiesAreRefused) {
    const Bytes good = small_gguf();
    const auto ok = check_gguf(good);
    ASSERT_TRUE(ok) << ok.error();

    // The tensor count follows the 4-byte magic and the 4-byte version, with the metadata count at
    // 16. The first key's length comes right after, at 24.
    const std::size_t counts = 8;
    const std::size_t first_key_length = 24;
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        const char* reason;
    };
    // The huge tensor count fails on the padding: after "v" the reader meets 14 zero bytes, takes
    // eight as an empty name and four as 0 dimensions. The cut at 200 falls inside the description
    // of "w", which starts at 168.
    const std::vector<Case> cases = {
        {"bad magic", [&] { Bytes b = good; b[3] = 'X'; return b; }, "bad magic"},
        {"version 1", [&] { Bytes b = good; put<std::uint32_t>(b, 4, 1); return b; }, "version"},
        {"huge metadata count", [&] { Bytes b = good; put<std::uint64_t>(b, counts + 8, ~0ull); return b; }, "metadata"},
        {"huge tensor count", [&] { Bytes b = good; put<std::uint64_t>(b, counts, 1ull << 60); return b; },
         "has 0 dimensions"},
        {"key longer than the file", [&] { Bytes b = good; put<std::uint64_t>(b, first_key_length, 1ull << 40); return b; },
         "metadata"},
        {"missing last data byte", [&] { return good.substr(0, good.size() - 1); }, "tensor data"},
        {"cut in the descriptions", [&] { return good.substr(0, 200); }, "tensor descriptions"},
        {"repeated tensor name", [&] {
             Bytes b = good;
             // Looks for the 64-bit length 1 followed by 'v', so only the tensor's name can match.
             // The explicit size 9 is needed because the literal contains zero bytes, at which a
             // plain C string would end.
             const auto at = b.find(std::string("\x01\0\0\0\0\0\0\0v", 9));
             b[at + 8] = 'w';
             return b;
         }, "appears twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = check_gguf(c.make());
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.reason), std::string::npos) << result.error();
    }
}
