/*
 * Reads the bench audio and times bare whisper_full calls as a yardstick. A BareWhisper loads its
 * context in the constructor, following the slot's GPU choice when asked, and recognise_secs then
 * reuses that context for run after run. Failures come back as values, an empty vector or a
 * negative time, so callers must test for them.
 */
#include "whisper_bench_support.hpp"

#include "engine/whisper/whisper_model.hpp"
#include "engine/whisper/whisper_transcribe.hpp"

#include <sndfile.h>
#include <whisper.h>

#include <chrono>
#include <cstdlib>

namespace brimvale::bench {

unsigned inference_threads(const engine::whisper::WhisperSlot& slot) {
    return engine::whisper::whisper_thread_count(slot.cpu_after_gpu_failure());
}

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset and gives the fallback.
    return v && *v ? v : fallback;
}

std::vector<float> read_wav(const std::string& path, int& rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    // A failed open returns before `rate` is written, so the caller's own initial value stays.
    if (!f) return {};
    std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    rate = info.samplerate;
    if (info.channels == 1) return samples;
    std::vector<float> mono(static_cast<std::size_t>(info.frames));
    // Samples are interleaved by frame: in stereo, mono[2] comes from samples[4], the first
    // channel of frame 2.
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = samples[i * static_cast<std::size_t>(info.channels)];
    return mono;
}

BareWhisper::BareWhisper(const std::string& model, BareContext kind, const engine::whisper::WhisperSlot& ours) {
    whisper_context_params cparams = whisper_context_default_params();
    if (kind == BareContext::AsOurLoader) {
        cparams.use_gpu = ours.on_gpu();
        // Needs both the GPU and whisper.cpp's own default; a slot on the CPU turns it off
        // whatever that default is.
        cparams.flash_attn = cparams.use_gpu && cparams.flash_attn;
    }
    context_ = whisper_init_from_file_with_params(model.c_str(), cparams);
}

BareWhisper::~BareWhisper() {
    if (context_) whisper_free(context_);
}

double BareWhisper::recognise_secs(const std::vector<float>& audio, unsigned threads, const char* language) {
    if (!context_) return -1.0;
    // The parameters of our inference without a custom-word prompt.
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = static_cast<int>(threads);
    params.language = language;
    params.translate = false;
    engine::whisper::apply_dictation_decoding(params, audio.size());
    // The clock starts once the parameters are built, so only whisper_full is timed.
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = whisper_full(context_, params, audio.data(), static_cast<int>(audio.size()));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return rc == 0 ? secs : -1.0;
}

}  // namespace brimvale::bench
