/*
 * Walks a Whisper GGML stream through magic, hyper-parameters, mel filter table, vocabulary and
 * tensors, and returns a message for the first thing that does not fit. The hyper-parameters are
 * checked before expected_tensors builds its table of names, shapes and types from them.
 * check_tensor compares each stored tensor with that table and records its name in a set kept
 * across calls, which exposes duplicates and, at the end, absentees. Filter, word and weight bytes
 * are skipped, so their values go unchecked.
 */
#include "engine/models/ggml_file_check.hpp"

#include "engine/models/ggml_types.hpp"
#include "engine/models/model_file_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <optional>
#include <set>

namespace brimvale::engine::models {
namespace {

constexpr std::uint32_t kGgmlMagic = 0x67676D6C;  // "ggml"
// Separates the file type from the quantisation version in ftype: 2007 % 1000 is 7, which
// weight_type maps to 8.
constexpr std::int32_t kQuantVersionFactor = 1'000;
constexpr std::uint32_t kTypeF32 = 0;
constexpr std::uint32_t kTypeF16 = 1;
constexpr std::int32_t kMaxTensorDims = 4;

using Fail = tl::unexpected<std::string>;

struct Hparams {
    std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
    std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// Unused dimensions are 1, as in the array check_tensor fills, so whole shapes compare with one
// !=.
struct ExpectedTensor {
    std::array<std::int64_t, kMaxTensorDims> ne{1, 1, 1, 1};
    std::uint32_t type = kTypeF32;
};

// ggml's weight type for a file type (the model's ftype without its
// quantisation version); nothing for a file type whisper.cpp refuses.
std::optional<std::uint32_t> weight_type(std::int32_t ftype) {
    static const std::map<std::int32_t, std::uint32_t> kFileTypes = {
        {0, 0},   {1, 1},   {2, 2},   {3, 3},   {7, 8},   {8, 6},   {9, 7},
        {10, 10}, {11, 11}, {12, 12}, {13, 13}, {14, 14}, {24, 30},
    };
    const auto it = kFileTypes.find(ftype);
    if (it == kFileTypes.end()) return std::nullopt;
    return it->second;
}

tl::expected<void, std::string> within(const char* name, std::int32_t value, std::int32_t low, std::int32_t high) {
    if (value < low || value > high) {
        return Fail(fmt::format("hyper-parameter {} = {} is outside {}..{}", name, value, low, high));
    }
    return {};
}

tl::expected<void, std::string> check_hparams(const Hparams& h) {
    // All nine checks run before the loop starts, and the first failure in this order is returned.
    // The head counts must be known to be at least 1 before the % tests below, which would
    // otherwise divide by zero.
    for (const auto& r : {
             within("n_vocab", h.n_vocab, 1, kMaxWhisperVocab),
             within("n_audio_ctx", h.n_audio_ctx, 1, kMaxWhisperAudioCtx),
             within("n_audio_state", h.n_audio_state, 1, kMaxWhisperState),
             within("n_audio_head", h.n_audio_head, 1, kMaxWhisperHeads),
             within("n_audio_layer", h.n_audio_layer, 1, kMaxWhisperLayers),
             within("n_text_ctx", h.n_text_ctx, 1, kMaxWhisperTextCtx),
             within("n_text_state", h.n_text_state, 1, kMaxWhisperState),
             within("n_text_head", h.n_text_head, 1, kMaxWhisperHeads),
             within("n_text_layer", h.n_text_layer, 1, kMaxWhisperLayers),
         }) {
        if (!r) return r;
    }
    if (h.n_mels != 80 && h.n_mels != 128) return Fail(fmt::format("hyper-parameter n_mels = {} is not 80 or 128", h.n_mels));
    if (h.n_text_state != h.n_audio_state) return Fail("the encoder and decoder widths differ");
    if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0) {
        return Fail("the model width is not a multiple of its head count");
    }
    // The sign test is needed because % keeps the sign: -1000 % 1000 is 0, which would pass as
    // file type 0.
    if (h.ftype < 0 || !weight_type(h.ftype % kQuantVersionFactor)) {
        return Fail(fmt::format("unknown file type {}", h.ftype));
    }
    return {};
}

// Every tensor whisper.cpp creates for these hyper-parameters, with the shape
// (innermost first) and type it expects.
std::map<std::string, ExpectedTensor> expected_tensors(const Hparams& h) {
    // Dereferenced without a test, so h must already have passed check_hparams.
    const std::uint32_t wtype = *weight_type(h.ftype % kQuantVersionFactor);
    // Convolution weights are not quantised: they are F32 in an F32 model and F16 for every other
    // file type.
    const std::uint32_t conv_type = wtype == kTypeF32 ? kTypeF32 : kTypeF16;
    const std::int64_t d = h.n_audio_state;
    std::map<std::string, ExpectedTensor> out;
    auto add = [&](std::string name, std::int64_t ne0, std::int64_t ne1 = 1, std::int64_t ne2 = 1,
                   std::uint32_t type = kTypeF32) { out[std::move(name)] = ExpectedTensor{{ne0, ne1, ne2, 1}, type}; };
    auto add_block = [&](const std::string& p) {
        add(p + "mlp_ln.weight", d);
        add(p + "mlp_ln.bias", d);
        add(p + "mlp.0.weight", d, 4 * d, 1, wtype);
        add(p + "mlp.0.bias", 4 * d);
        add(p + "mlp.2.weight", 4 * d, d, 1, wtype);
        add(p + "mlp.2.bias", d);
    };
    // The prefix comes without a final dot, unlike add_block's, because both "_ln" and ".query"
    // are appended to it. The key projection has no bias, so a file carrying one is refused as
    // holding an unknown tensor.
    auto add_attention = [&](const std::string& p) {
        add(p + "_ln.weight", d);
        add(p + "_ln.bias", d);
        add(p + ".query.weight", d, d, 1, wtype);
        add(p + ".query.bias", d);
        add(p + ".key.weight", d, d, 1, wtype);
        add(p + ".value.weight", d, d, 1, wtype);
        add(p + ".value.bias", d);
        add(p + ".out.weight", d, d, 1, wtype);
        add(p + ".out.bias", d);
    };
    add("encoder.positional_embedding", d, h.n_audio_ctx);
    add("encoder.conv1.weight", 3, h.n_mels, d, conv_type);
    // The shape is 1 by d, so a bias stored as a plain vector of d values fails the comparison.
    add("encoder.conv1.bias", 1, d);
    add("encoder.conv2.weight", 3, d, d, conv_type);
    add("encoder.conv2.bias", 1, d);
    add("encoder.ln_post.weight", d);
    add("encoder.ln_post.bias", d);
    for (std::int32_t i = 0; i < h.n_audio_layer; ++i) {
        const std::string p = fmt::format("encoder.blocks.{}.", i);
        add_block(p);
        add_attention(p + "attn");
    }
    add("decoder.positional_embedding", d, h.n_text_ctx);
    add("decoder.token_embedding.weight", d, h.n_vocab, 1, wtype);
    add("decoder.ln.weight", d);
    add("decoder.ln.bias", d);
    // A text layer adds 24 tensors (6 + 9 + 9), an audio layer 15. Four of each give 7 + 60 + 4 +
    // 96 = 167 in all.
    for (std::int32_t i = 0; i < h.n_text_layer; ++i) {
        const std::string p = fmt::format("decoder.blocks.{}.", i);
        add_block(p);
        add_attention(p + "attn");
        add_attention(p + "cross_attn");
    }
    return out;
}

// Reads one tensor from the reader's position and, on success, leaves it at the next header. After
// a failure the position may be in the middle of a tensor, so the caller has to stop.
tl::expected<void, std::string> check_tensor(ModelFileReader& r, const std::map<std::string, ExpectedTensor>& expected,
                                             std::set<std::string>& seen) {
    std::int32_t n_dims = 0, name_length = 0, type = 0;
    if (!r.read(n_dims) || !r.read(name_length) || !r.read(type)) return Fail("the file ends inside a tensor header");
    if (n_dims < 1 || n_dims > kMaxTensorDims) return Fail(fmt::format("a tensor has {} dimensions", n_dims));
    if (name_length < 1 || name_length > kMaxGgmlTensorNameBytes) return Fail("a tensor name has an impossible length");
    std::array<std::int64_t, kMaxTensorDims> ne{1, 1, 1, 1};
    for (std::int32_t i = 0; i < n_dims; ++i) {
        std::int32_t v = 0;
        if (!r.read(v)) return Fail("the file ends inside a tensor header");
        ne[static_cast<std::size_t>(i)] = v;
    }
    std::string name;
    if (!r.read_string(name, static_cast<std::uint64_t>(name_length))) return Fail("the file ends inside a tensor header");
    const auto it = expected.find(name);
    if (it == expected.end()) return Fail(fmt::format("unknown tensor '{}'", name.substr(0, kMaxGgmlTensorNameBytes)));
    // Names are inserted after the lookup succeeds, so seen stays a subset of expected; the final
    // count relies on that.
    if (!seen.insert(name).second) return Fail(fmt::format("tensor '{}' appears twice", name));
    const ExpectedTensor& want = it->second;
    if (ne != want.ne) {
        return Fail(fmt::format("tensor '{}' has shape [{}, {}, {}], expected [{}, {}, {}]", name, ne[0], ne[1], ne[2],
                                want.ne[0], want.ne[1], want.ne[2]));
    }
    const auto stored = ggml_type_size(static_cast<std::uint32_t>(type));
    const auto wanted = ggml_type_size(want.type);
    // The shape already equals the expected one, so a negative or huge dimension from the file
    // cannot reach this product or the casts.
    const std::uint64_t elements = static_cast<std::uint64_t>(ne[0] * ne[1] * ne[2] * ne[3]);
    // The size follows the expected type: 384 elements wanted as F32 take 1,536 bytes, while
    // stored as F16 they come to 768, so the tensor is refused.
    const auto bytes = ggml_tensor_bytes(want.type, elements, static_cast<std::uint64_t>(ne[0]));
    // whisper.cpp accepts a stored type whose size matches the expected one.
    if (type < 0 || !stored || !wanted || !bytes || elements * stored->block_bytes / wanted->block_elements != *bytes) {
        return Fail(fmt::format("tensor '{}' has type {}, which does not fit", name, type));
    }
    if (!r.skip(*bytes)) return Fail(fmt::format("the file ends inside the data of tensor '{}'", name));
    return {};
}

}  // namespace

tl::expected<void, std::string> check_ggml_whisper_stream(std::istream& in, std::uint64_t size) {
    ModelFileReader r(in, size);
    std::uint32_t magic = 0;
    if (!r.read(magic) || magic != kGgmlMagic) return Fail("not a GGML model file (bad magic)");
    Hparams h{};
    // This list sets the order in which the fields are read, so it must follow the file's layout.
    for (std::int32_t* field : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer,
                                &h.n_text_ctx, &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels, &h.ftype}) {
        if (!r.read(*field)) return Fail("the file ends inside the hyper-parameters");
    }
    if (auto ok = check_hparams(h); !ok) return ok;

    std::int32_t n_mel = 0, n_fft = 0;
    if (!r.read(n_mel) || !r.read(n_fft)) return Fail("the file ends inside the mel filter table");
    if (n_mel != h.n_mels || n_fft < 1 || n_fft > kMaxWhisperFftBins) return Fail("the mel filter table has an impossible size");
    // Both factors are widened first so the product is computed in 64 bits; 80 mels by 201 bins
    // skip 80 * 201 * 4 = 64,320 bytes.
    if (!r.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * sizeof(float))) {
        return Fail("the file ends inside the mel filter table");
    }

    std::int32_t n_words = 0;
    if (!r.read(n_words)) return Fail("the file ends inside the vocabulary");
    // Fewer words than n_vocab are accepted, even none, but not more.
    if (n_words < 0 || n_words > h.n_vocab) return Fail(fmt::format("the vocabulary holds {} words", n_words));
    for (std::int32_t i = 0; i < n_words; ++i) {
        std::uint32_t length = 0;
        if (!r.read(length)) return Fail("the file ends inside the vocabulary");
        if (length > kMaxWhisperTokenBytes) return Fail("a vocabulary word has an impossible length");
        if (!r.skip(length)) return Fail("the file ends inside the vocabulary");
    }

    const auto expected = expected_tensors(h);
    std::set<std::string> seen;
    // No tensor count is read; headers are taken until the stream is used up. Stray bytes after
    // the last tensor are therefore parsed as another header and make the check fail.
    while (r.remaining() > 0) {
        if (auto ok = check_tensor(r, expected, seen); !ok) return ok;
    }
    // Equal sizes mean that no tensor is missing. Otherwise the message names the first absentee
    // in the map's sorted order, not in file order.
    if (seen.size() != expected.size()) {
        for (const auto& [name, _] : expected) {
            if (!seen.contains(name)) {
                return Fail(fmt::format("the file ends before tensor '{}' ({} of {} tensors present)", name, seen.size(),
                                        expected.size()));
            }
        }
    }
    return {};
}

tl::expected<void, std::string> check_ggml_whisper_file(const std::filesystem::path& path) {
    return check_model_file(path, check_ggml_whisper_stream);
}

}  // namespace brimvale::engine::models
