/*
 * Turns audio samples into timed text with a transducer. transcribe_tdt computes mel features,
 * runs the encoder and wraps the decoder-joint network in a JointStep; tdt_greedy_decode drives
 * that step to collect tokens with their frames, and tdt_timed_pieces turns them into text pieces
 * for group_timed_items. The two callbacks share the decoder state kept in transcribe_tdt: predict
 * stores a candidate state and accept makes it current, so accept has to follow the predict whose
 * token it confirms.
 */
#include "engine/parakeet/tdt_decoder.hpp"

#include "engine/inference/onnx_session.hpp"
#include "text/unicode_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

namespace brimvale::engine::parakeet {
namespace {

constexpr std::string_view kWordBoundary = "\u2581";
// Floats in one decoder state, 1280. It has to match the initial state shape {2, 1, 640} in
// transcribe_tdt.
constexpr std::size_t kStateSize = 2 * 1 * 640;

// Index of the largest value, the later index winning ties.
std::size_t argmax_last(std::span<const float> values) {
    // An empty span also yields 0, so the greedy loop checks the sizes before calling. For {0.2,
    // 0.7, 0.7} best moves from 0 to 1 to 2.
    std::size_t best = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (values[i] >= values[best]) best = i;
    }
    return best;
}

bool all_ascii_digits(std::string_view t) {
    // Empty text is not a number, so an empty piece never gets a space put before it.
    if (t.empty()) return false;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool is_letter(char32_t cp) {
    // ASCII letters are tested directly and text::is_alphabetic is asked from U+00AA up; code
    // points between 'z' and U+00AA are not letters.
    return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= 0xAA && text::is_alphabetic(cp));
}

// Whether digits after `accumulated` need a space: two or more letters end it,
// or exactly the single letter "a".
bool digits_need_space(const std::string& accumulated) {
    const auto chars = text::decode(accumulated);
    std::size_t letters = 0;
    char32_t only = 0;
    // Walks back from the end, so `only` finishes as the first letter of the trailing run. "top"
    // has three letters and needs a space, "vitamin B" has the single letter 'B' and does not, and
    // text ending in a digit or hyphen has none.
    for (auto it = chars.rbegin(); it != chars.rend() && is_letter(it->value); ++it) {
        ++letters;
        only = it->value;
    }
    return letters >= 2 || (letters == 1 && only == U'a');
}

RecognizerError model_error(std::string text) { return RecognizerError::model(std::move(text)); }

}  // namespace

tl::expected<std::vector<TdtEmission>, RecognizerError> tdt_greedy_decode(std::size_t frames, std::size_t vocab_size,
                                                                          const JointStep& step) {
    std::vector<TdtEmission> emissions;
    // vocab_size must be at least 1, since the subtraction is unsigned. Blank also serves as the
    // last token before anything has been emitted.
    const std::size_t blank = vocab_size - 1;
    std::size_t last = blank;
    std::size_t t = 0;
    std::size_t at_frame = 0;
    while (t < frames) {
        auto logits = step.predict(t, last);
        if (!logits) return tl::unexpected(logits.error());
        const std::span<const float> all(*logits);
        // The first vocab_size logits score tokens and the rest score durations: with vocab_size 5
        // and 8 logits, indices 5 to 7 stand for skips of 0, 1 and 2 frames. The min keeps a
        // shorter output from being read past its end.
        const std::span<const float> tokens = all.first(std::min(vocab_size, all.size()));
        const std::span<const float> durations = all.size() > vocab_size ? all.subspan(vocab_size) : std::span<const float>{};
        const std::size_t token = tokens.empty() ? blank : argmax_last(tokens);
        // The winning index is itself the number of frames to skip. Fewer than two scores leave
        // nothing to choose, so the skip is 0 and the rules below decide when to move on.
        const std::size_t duration = durations.size() < 2 ? 0 : argmax_last(durations);
        // Only a real token advances the decoder. After a blank, the state and `last` stay as they
        // were, so the next frame is predicted from the same context.
        if (token != blank) {
            emissions.push_back({token, t});
            if (auto ok = step.accept(); !ok) return tl::unexpected(ok.error());
            last = token;
            ++at_frame;
        }
        // From frame 3, a duration of 2 moves to frame 5, a blank with duration 0 moves to frame
        // 4, and a token with duration 0 stays on frame 3 for another prediction. The cap on
        // at_frame ends such a stay; without it, a network that kept choosing duration 0 would
        // loop forever. A skip past `frames` simply ends the loop.
        if (duration > 0) {
            t += duration;
            at_frame = 0;
        } else if (token == blank || at_frame >= kMaxSymbolsPerFrame) {
            t += 1;
            at_frame = 0;
        }
    }
    return emissions;
}

std::vector<TimedItem> tdt_timed_pieces(const std::vector<TdtEmission>& emissions,
                                        const std::vector<std::string>& vocab, const FeatureConfig& features) {
    // With a hop of 160 samples at 16000 Hz, one encoder frame spans 1280 samples, so frame 25
    // starts at 32000 / 16000 = 2.0 s.
    const std::uint64_t samples_per_frame = static_cast<std::uint64_t>(features.hop_length) * kEncoderSubsampling;
    const auto start_of = [&](std::size_t k) {
        return static_cast<float>(emissions[k].frame * samples_per_frame) / static_cast<float>(features.sample_rate);
    };
    std::vector<TimedItem> items;
    std::string accumulated;
    for (std::size_t k = 0; k < emissions.size(); ++k) {
        const std::size_t id = emissions[k].token;
        if (id >= vocab.size()) continue;
        const float start = start_of(k);
        // The end comes from the next emission even if that one is dropped below. Two tokens
        // emitted on the same frame give the first a length of zero.
        const float end = k + 1 < emissions.size() ? start_of(k + 1) : start + kLastTokenLength;
        const std::string& entry = vocab[id];
        // The word-boundary mark becomes a plain space (built by appending:
        // an in-place replace trips a false -Wrestrict in GCC 12).
        std::string text;
        text.reserve(entry.size());
        // Copies the stretch before each mark and adds a space for the mark; the last stretch runs
        // to the end of the entry. "▁new" becomes " new".
        for (std::size_t from = 0;;) {
            const std::size_t pos = entry.find(kWordBoundary, from);
            text.append(entry, from, pos == std::string::npos ? std::string::npos : pos - from);
            if (pos == std::string::npos) break;
            text.push_back(' ');
            from = pos + kWordBoundary.size();
        }
        // Looks at all the text so far, not just the last piece. After "top", the piece "5"
        // becomes " 5"; a following "0" stays attached, because the text now ends in a digit. The
        // added space is what later makes the number a word of its own.
        if (!accumulated.empty() && (text.empty() || text.front() != ' ') && all_ascii_digits(text) &&
            digits_need_space(accumulated)) {
            text.insert(text.begin(), ' ');
        }
        // Skipped before the text is added to `accumulated`, so a bracketed entry does not affect
        // the spacing of later digits.
        if (entry.size() >= 2 && entry.front() == '<' && entry.back() == '>' && entry != "<unk>") continue;
        accumulated += text;
        items.push_back({std::move(text), start, end});
    }
    return items;
}

tl::expected<RecognitionOutput, RecognizerError> transcribe_tdt(TdtModel& model, std::vector<float> samples,
                                                                TimestampMode mode) {
    auto features = compute_mel_features(std::move(samples), model.features);
    if (!features) return tl::unexpected(features.error());
    const std::size_t frames = features->frames;
    const std::size_t bins = features->bins;

    // [1, bins, frames]: the frames x bins matrix transposed.
    std::vector<float> transposed(bins * frames);
    for (std::size_t s = 0; s < frames; ++s) {
        // The features lie frame after frame, while the encoder input lies bin after bin. With 2
        // bins and 3 frames, bin 1 of frame 1 moves from index 3 to index 4.
        for (std::size_t b = 0; b < bins; ++b) transposed[b * frames + s] = features->values[s * bins + b];
    }
    const std::array<std::int64_t, 3> shape{1, static_cast<std::int64_t>(bins), static_cast<std::int64_t>(frames)};
    const std::array<std::int64_t, 1> length_shape{1};
    std::array<std::int64_t, 1> length{static_cast<std::int64_t>(frames)};
    Ort::Value signal{nullptr}, signal_length{nullptr};
    if (auto ok = inference::onnx::ort_call([&] {
            signal = inference::onnx::tensor_f32(transposed, shape);
            signal_length = inference::onnx::tensor_i64(length, length_shape);
        });
        !ok) {
        return tl::unexpected(model_error(fmt::format("Failed to reshape encoder input: {}", ok.error())));
    }
    const inference::onnx::NamedInput encoder_inputs[] = {{"audio_signal", &signal}, {"length", &signal_length}};
    const char* const encoder_outputs[] = {"outputs", "encoded_lengths"};
    auto encoded = inference::onnx::run_session(*model.encoder, encoder_inputs, encoder_outputs);
    if (!encoded) return tl::unexpected(RecognizerError::onnx(encoded.error()));
    auto out = inference::onnx::read_f32((*encoded)[0]);
    if (!out) return tl::unexpected(model_error(fmt::format("Failed to extract encoder output: {}", out.error())));
    auto lengths = inference::onnx::read_integers((*encoded)[1]);
    if (!lengths || lengths->empty()) {
        return tl::unexpected(model_error(fmt::format("Failed to extract encoder lengths: {}",
                                                      lengths ? std::string("no values") : lengths.error())));
    }
    if (out->shape.size() != 3) {
        return tl::unexpected(model_error(fmt::format("Expected 3D encoder output, got shape: {}", out->shape)));
    }
    // The output is laid out as [1, channels, frames]. A negative dimension becomes 0 instead of
    // wrapping to a huge unsigned number, and zero frames lead to an empty result.
    const std::size_t channels = static_cast<std::size_t>(std::max<std::int64_t>(out->shape[1], 0));
    const std::size_t enc_frames = static_cast<std::size_t>(std::max<std::int64_t>(out->shape[2], 0));

    // Decoder-joint state, reused between steps.
    std::vector<float> frame(channels);
    // Both states start at zero on each call, so no context carries over from an earlier
    // recording.
    std::vector<float> state1(kStateSize, 0.0f), state2(kStateSize, 0.0f);
    std::vector<float> next1, next2;
    std::array<std::int64_t, 3> state1_shape{2, 1, 640}, state2_shape{2, 1, 640};
    std::array<std::int64_t, 3> next1_shape{}, next2_shape{};
    const std::array<std::int64_t, 3> frame_shape{1, static_cast<std::int64_t>(channels), 1};
    const std::array<std::int64_t, 2> target_shape{1, 1};
    const std::array<std::int64_t, 1> target_length_shape{1};
    const char* const joint_outputs[] = {"outputs", "output_states_1", "output_states_2"};

    // The callbacks capture this function's locals by reference, so `step` must not outlive the
    // call.
    JointStep step;
    step.predict = [&](std::size_t t, std::size_t last) -> tl::expected<std::vector<float>, RecognizerError> {
        // The values of one frame lie enc_frames apart: with 2 channels and 100 frames, frame 7 is
        // made of values 7 and 107.
        for (std::size_t d = 0; d < channels; ++d) frame[d] = out->values[d * enc_frames + t];
        std::array<std::int32_t, 1> target{static_cast<std::int32_t>(last)};
        std::array<std::int32_t, 1> target_length{1};
        Ort::Value frame_value{nullptr}, target_value{nullptr}, length_value{nullptr}, s1{nullptr}, s2{nullptr};
        if (auto ok = inference::onnx::ort_call([&] { frame_value = inference::onnx::tensor_f32(frame, frame_shape); }); !ok) {
            return tl::unexpected(model_error(fmt::format("Failed to reshape frame: {}", ok.error())));
        }
        if (auto ok = inference::onnx::ort_call([&] { target_value = inference::onnx::tensor_i32(target, target_shape); }); !ok) {
            return tl::unexpected(model_error(fmt::format("Failed to create targets: {}", ok.error())));
        }
        if (auto ok = inference::onnx::ort_call([&] {
                length_value = inference::onnx::tensor_i32(target_length, target_length_shape);
                s1 = inference::onnx::tensor_f32(state1, state1_shape);
                s2 = inference::onnx::tensor_f32(state2, state2_shape);
            });
            !ok) {
            return tl::unexpected(RecognizerError::onnx(ok.error()));
        }
        const inference::onnx::NamedInput inputs[] = {{"encoder_outputs", &frame_value}, {"targets", &target_value},
                                           {"target_length", &length_value}, {"input_states_1", &s1},
                                           {"input_states_2", &s2}};
        auto ran = inference::onnx::run_session(*model.decoder_joint, inputs, joint_outputs);
        if (!ran) return tl::unexpected(RecognizerError::onnx(ran.error()));
        auto logits = inference::onnx::read_f32((*ran)[0]);
        if (!logits) return tl::unexpected(model_error(fmt::format("Failed to extract logits: {}", logits.error())));
        auto n1 = inference::onnx::read_f32((*ran)[1]);
        auto n2 = inference::onnx::read_f32((*ran)[2]);
        // Three dimensions are required because copy_n below reads exactly three from each shape.
        if (!n1 || n1->shape.size() < 3) {
            return tl::unexpected(model_error(fmt::format("Failed to update state_h: {}", n1 ? "fewer than 3 dimensions" : n1.error())));
        }
        if (!n2 || n2->shape.size() < 3) {
            return tl::unexpected(model_error(fmt::format("Failed to update state_c: {}", n2 ? "fewer than 3 dimensions" : n2.error())));
        }
        // The new state is parked here and leaves state1 and state2 alone, since the greedy loop
        // may still find that the token is blank.
        next1 = std::move(n1->values);
        next2 = std::move(n2->values);
        std::copy_n(n1->shape.begin(), 3, next1_shape.begin());
        std::copy_n(n2->shape.begin(), 3, next2_shape.begin());
        return std::move(logits->values);
    };
    step.accept = [&]() -> tl::expected<void, RecognizerError> {
        // Swapping reuses the buffers and leaves the old state in next1 and next2, which the next
        // predict overwrites. A second accept without a predict in between would bring the old
        // values back.
        state1.swap(next1);
        state2.swap(next2);
        state1_shape = next1_shape;
        state2_shape = next2_shape;
        return {};
    };

    auto emissions = tdt_greedy_decode(enc_frames, model.vocab_size, step);
    if (!emissions) return tl::unexpected(emissions.error());
    RecognitionOutput result;
    result.items = group_timed_items(tdt_timed_pieces(*emissions, model.vocab, model.features), mode);
    // Word items are joined with punctuation kept tight; in the other modes the items are joined
    // with one space between them.
    result.text = mode == kWordTimestamps ? join_word_texts(result.items) : join_plain(result.items);
    return result;
}

}  // namespace brimvale::engine::parakeet
