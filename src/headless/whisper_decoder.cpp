/*
 * Implements the decoder interface on whisper.cpp. The loader checks the file, loads the ggml
 * backends and opens a context; the model wraps that context and hands out states; a state decodes
 * samples and then returns the text of its latest decode. Context and state are separate
 * whisper.cpp objects, and the shared pointer to the context keeps it alive until the model and
 * all its states are gone.
 */
#include "headless/decoder.hpp"

#include "engine/inference/ggml_backends.hpp"
#include "engine/models/ggml_file_check.hpp"

#include <fmt/format.h>
#include <whisper.h>

#include <filesystem>

namespace brimvale::headless {
namespace {

// The only device left visible once GGML_VK_VISIBLE_DEVICES names one.
constexpr int kVisibleGpuDevice = 0;
// Word timestamps: one word per segment.
constexpr int kWordSegmentMaxLen = 1;

// Sole owner of the raw whisper_state, hence no copying: two owners would free it twice.
class WhisperState final : public DecodingState {
public:
    WhisperState(std::shared_ptr<whisper_context> context, whisper_state* state)
        : context_(std::move(context)), state_(state) {}
    // The body runs before context_ is released, so the state is freed while its context still
    // exists, even when this was the last holder.
    ~WhisperState() override { whisper_free_state(state_); }
    WhisperState(const WhisperState&) = delete;
    WhisperState& operator=(const WhisperState&) = delete;

    tl::expected<void, std::string> decode(std::span<const float> samples, const DecodeOptions& o) override {
        if (samples.empty()) return tl::unexpected(std::string("no samples to decode"));
        whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        params.greedy.best_of = 1;
        params.n_threads = static_cast<int>(o.threads);
        // Borrowed from the options, which outlive the call. A null language makes whisper.cpp
        // detect it.
        params.language = o.language ? o.language->c_str() : nullptr;
        params.translate = false;
        // The state is reused for one window after another; without this, text from the previous
        // decode would be fed in as a prompt and sway the next one.
        params.no_context = true;
        // whisper.cpp's own console output is off; callers fetch the text through segment_texts.
        params.print_progress = false;
        params.print_special = false;
        params.print_realtime = false;
        params.print_timestamps = false;
        params.single_segment = o.single_segment;
        // The length limit needs token timestamps to take effect, and split_on_word moves the cuts
        // from token to word boundaries. A limit of one character then closes a segment at every
        // word.
        if (o.word_timestamps) {
            params.token_timestamps = true;
            params.max_len = kWordSegmentMaxLen;
            params.split_on_word = true;
        }
        // The call returns when decoding is done, so the samples are needed no longer than that.
        // The result stays in state_ until the next decode.
        const int rc =
            whisper_full_with_state(context_.get(), state_, params, samples.data(), static_cast<int>(samples.size()));
        if (rc != 0) return tl::unexpected(fmt::format("whisper_full_with_state failed with code {}", rc));
        return {};
    }

    std::vector<std::string> segment_texts() const override {
        std::vector<std::string> texts;
        const int n = whisper_full_n_segments_from_state(state_);
        for (int i = 0; i < n; ++i) {
            const char* text = whisper_full_get_segment_text_from_state(state_, i);
            // A null text becomes an empty string, because building a std::string from null is
            // undefined; the list keeps one entry per segment.
            texts.emplace_back(text ? text : "");
        }
        return texts;
    }

private:
    std::shared_ptr<whisper_context> context_;
    whisper_state* state_;
};

class WhisperModel final : public SpeechModel {
public:
    // whisper_free is the shared pointer's deleter and runs when the last holder lets go.
    explicit WhisperModel(whisper_context* context) : context_(context, whisper_free) {}

    tl::expected<std::unique_ptr<DecodingState>, std::string> create_state() override {
        whisper_state* state = whisper_init_state(context_.get());
        if (state == nullptr) return tl::unexpected(std::string("failed to create a whisper decoding state"));
        return std::make_unique<WhisperState>(context_, state);
    }

private:
    // Shared with the states: a state must not outlive its context.
    std::shared_ptr<whisper_context> context_;
};

}  // namespace

ModelLoader whisper_model_loader() {
    return [](const std::string& path, const ModelOptions& o) -> tl::expected<std::unique_ptr<SpeechModel>, std::string> {
        // whisper.cpp aborts on a damaged file; a missing one it reports itself.
        if (std::error_code ec; std::filesystem::exists(path, ec)) {
            // The error_code form of exists does not throw: a path that cannot be examined counts
            // as absent and goes straight to whisper.cpp.
            if (auto checked = engine::models::check_ggml_whisper_file(path); !checked) {
                return tl::unexpected("invalid model file: " + checked.error());
            }
        }
        // The caller has chosen the visible Vulkan device by now.
        engine::inference::load_ggml_backends();
        whisper_context_params params = whisper_context_default_params();
        params.use_gpu = o.use_gpu;
        params.flash_attn = o.flash_attn;
        params.gpu_device = kVisibleGpuDevice;
        // Opened without the built-in state, since create_state allocates each state itself.
        whisper_context* context = whisper_init_from_file_with_params_no_state(path.c_str(), params);
        if (context == nullptr) return tl::unexpected(std::string("failed to load the whisper model file"));
        return std::make_unique<WhisperModel>(context);
    };
}

}  // namespace brimvale::headless
