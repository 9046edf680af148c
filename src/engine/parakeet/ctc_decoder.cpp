/*
 * Turns audio samples into timed text with one run of the network. transcribe_ctc computes the
 * features, runs the session and checks the shape of the logits before any row is read.
 * ctc_collapse then reduces the rows to token items measured in steps, and ctc_timed_pieces
 * converts those to text and seconds through the tokenizer. The pieces are grouped by the
 * requested mode last, and the full text is joined from the groups.
 */
#include "engine/parakeet/ctc_decoder.hpp"

#include "engine/inference/onnx_session.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <optional>

namespace brimvale::engine::parakeet {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx: 0x96 & 0xC0 is 0x80, while the letter "a"
// (0x61) gives 0x40.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::vector<CtcItem> ctc_collapse(std::span<const float> logits, std::size_t steps, std::size_t vocab,
                                  std::uint32_t blank) {
    std::vector<CtcItem> items;
    std::optional<std::uint32_t> previous;
    // Without the vocab test, rows of no scores would still leave best at 0 and could produce an
    // item for token 0.
    for (std::size_t s = 0; s < steps && vocab > 0; ++s) {
        const float* row = logits.data() + s * vocab;
        std::uint32_t best = 0;
        for (std::uint32_t v = 1; v < vocab; ++v) {
            if (row[v] >= row[best]) best = v;
        }
        // An empty previous compares unequal to any token, so a non-blank token at step 0 is kept.
        if (best != blank && best != previous) {
            if (previous && *previous != blank && !items.empty()) items.back().end_step = s;
            items.push_back({best, s, s});
        }
        // Blanks are remembered too, which is what separates a held token from a repeated one:
        // best tokens 5, 5 give one item, while 5, blank, 5 give two.
        previous = best;
    }
    if (!items.empty()) items.back().end_step = steps;
    return items;
}

tl::expected<std::vector<TimedItem>, RecognizerError> ctc_timed_pieces(const std::vector<CtcItem>& items,
                                                                       const CtcTokenizer& tokenizer,
                                                                       const FeatureConfig& features) {
    std::vector<std::uint32_t> ids;
    ids.reserve(items.size());
    for (const CtcItem& item : items) ids.push_back(item.token);
    // Decoding the full list first makes an id outside the vocabulary fail the call. That is the
    // one error decode_ids returns, so the prefixes below cannot fail once this has passed.
    if (auto whole = decode_ids(tokenizer, ids); !whole) {
        return tl::unexpected(RecognizerError::tokenizer(fmt::format("Failed to decode: {}", whole.error())));
    }
    // The product is taken in 64-bit integers and only then divided as float. With a hop_length of
    // 160 and a sample_rate of 16000, step 150 becomes 24000 / 16000 = 1.5 s.
    const auto seconds = [&](std::size_t step) {
        return static_cast<float>(static_cast<std::uint64_t>(step) * features.hop_length) /
               static_cast<float>(features.sample_rate);
    };
    std::vector<TimedItem> out;
    std::size_t prev = 0;
    for (std::size_t k = 0; k < items.size(); ++k) {
        // A piece's text depends on what precedes it (word spaces, the stripped leading space), so
        // each item's text is what its prefix adds to the one before: "he" then "hello" yields
        // "he" and "llo". An item that adds nothing, such as a special token, produces no piece.
        // The cost grows with the square of the item count.
        auto text = decode_ids(tokenizer, std::span<const std::uint32_t>(ids).first(k + 1));
        if (!text) continue;
        if (text->size() > prev) {
            // Never cut inside a character: start at the next character boundary.
            std::size_t from = prev;
            while (from < text->size() && is_continuation_byte((*text)[from])) ++from;
            if (from < text->size()) {
                out.push_back({text->substr(from), seconds(items[k].start_step), seconds(items[k].end_step)});
            }
        }
        prev = text->size();
    }
    return out;
}

tl::expected<RecognitionOutput, RecognizerError> transcribe_ctc(CtcModel& model, std::vector<float> samples,
                                                                TimestampMode mode) {
    auto features = compute_mel_features(std::move(samples), model.features);
    if (!features) return tl::unexpected(features.error());
    const std::array<std::int64_t, 3> shape{1, static_cast<std::int64_t>(features->frames),
                                            static_cast<std::int64_t>(features->bins)};
    const std::array<std::int64_t, 2> mask_shape{1, static_cast<std::int64_t>(features->frames)};
    // A single clip is sent without padding, so each frame is marked as valid.
    std::vector<std::int64_t> mask(features->frames, 1);
    Ort::Value input{nullptr}, attention{nullptr};
    if (auto ok = inference::onnx::ort_call([&] {
            input = inference::onnx::tensor_f32(features->values, shape);
            attention = inference::onnx::tensor_i64(mask, mask_shape);
        });
        !ok) {
        return tl::unexpected(RecognizerError::model(fmt::format("Failed to reshape input: {}", ok.error())));
    }
    const inference::onnx::NamedInput inputs[] = {{"input_features", &input}, {"attention_mask", &attention}};
    const char* const outputs[] = {"logits"};
    auto ran = inference::onnx::run_session(*model.session, inputs, outputs);
    if (!ran) return tl::unexpected(RecognizerError::onnx(ran.error()));
    auto logits = inference::onnx::read_f32((*ran)[0]);
    if (!logits) return tl::unexpected(RecognizerError::model(fmt::format("Failed to extract logits: {}", logits.error())));
    if (logits->shape.size() != 3) {
        return tl::unexpected(RecognizerError::model(fmt::format("Expected 3D logits, got shape: {}", logits->shape)));
    }
    if (logits->shape[0] != 1) {
        return tl::unexpected(RecognizerError::model(fmt::format("Expected batch size 1, got {}", logits->shape[0])));
    }
    // A negative dimension is clamped to 0 before the cast, since -1 as size_t would become a huge
    // count.
    const auto steps = static_cast<std::size_t>(std::max<std::int64_t>(logits->shape[1], 0));
    const auto vocab = static_cast<std::size_t>(std::max<std::int64_t>(logits->shape[2], 0));
    // ctc_collapse indexes rows without bounds checks and relies on this test: 3 steps of 1025
    // scores need at least 3075 values.
    if (logits->values.size() < steps * vocab) {
        return tl::unexpected(RecognizerError::model("Failed to create array: logits shorter than their shape"));
    }
    auto pieces = ctc_timed_pieces(ctc_collapse(logits->values, steps, vocab, model.blank_id), model.tokenizer,
                                   model.features);
    if (!pieces) return tl::unexpected(pieces.error());
    RecognitionOutput result;
    result.items = group_timed_items(*pieces, mode);
    result.text = join_plain(result.items);
    return result;
}

}  // namespace brimvale::engine::parakeet
