// Generation speed of the local LLM engine against a bare llama.cpp decode
// loop on the same GGUF (the bench fixture: a wider scripted model whose
// chain never ends, so both sides generate exactly kTokens tokens), with the
// same prompt, llama.cpp's default thread count, n_ctx = n_batch = 4096 and
// the greedy sampler. The model stays loaded on both sides; each run clears
// the memory, decodes the prompt and generates. Counter `ratio` is the
// engine's tokens per second over the bare loop's, of one run each after a
// warm-up; aim at least 0.95.

#include "engine/api_engines/llm/local_llm_engine.hpp"
#include "engine/inference/ggml_backends.hpp"

#include <benchmark/benchmark.h>
#include <llama.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace brimvale::engine::api_engines::llm;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTokens = 128;
constexpr auto kSystem = "Rewrite the text.";
constexpr auto kUser = "<dictation>\nplease make this dictated sentence a little better\n</dictation>";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The bare loop: the prompt in the engine's ChatML form, one prompt decode,
// then greedy sampling and one decode per token.
struct BareLlama {
    llama_model* model = nullptr;
    llama_context* context = nullptr;

    BareLlama() {
        brimvale::engine::inference::load_ggml_backends();
        llama_backend_init();
        llama_model_params mp = llama_model_default_params();
        mp.n_gpu_layers = 0;
        model = llama_model_load_from_file(BRIMVALE_BENCH_LLM_MODEL, mp);
        if (!model) return;
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = kLocalLlmContextTokens;
        cp.n_batch = kLocalLlmBatchTokens;
        context = llama_init_from_model(model, cp);
    }
    ~BareLlama() {
        if (context) llama_free(context);
        if (model) llama_model_free(model);
    }

    std::size_t generate() {
        const llama_vocab* vocab = llama_model_get_vocab(model);
        llama_memory_clear(llama_get_memory(context), true);
        const std::string prompt = std::string("<|im_start|>system\n") + kSystem + "<|im_end|>\n<|im_start|>user\n" +
                                   kUser + "<|im_end|>\n<|im_start|>assistant\n";
        std::vector<llama_token> tokens(prompt.size() + 16);
        const int n = llama_tokenize(vocab, prompt.data(), static_cast<int>(prompt.size()), tokens.data(),
                                     static_cast<int>(tokens.size()), true, true);
        if (n <= 0 || llama_decode(context, llama_batch_get_one(tokens.data(), n)) != 0) return 0;
        llama_sampler* sampler = llama_sampler_init_greedy();
        std::string out;
        char piece[512];
        std::size_t made = 0;
        for (std::uint32_t i = 0; i < kTokens; ++i) {
            llama_token token = llama_sampler_sample(sampler, context, -1);
            if (llama_vocab_is_eog(vocab, token)) break;
            const int len = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, true);
            if (len > 0) out.append(piece, static_cast<std::size_t>(len));
            ++made;
            if (llama_decode(context, llama_batch_get_one(&token, 1)) != 0) break;
        }
        llama_sampler_free(sampler);
        benchmark::DoNotOptimize(out);
        return made;
    }
};

void BM_LocalLlmGenerateOverBareDecodeLoop(benchmark::State& state) {
    BareLlama bare;
    if (!bare.context) {
        state.SkipWithError("the bench model did not load");
        return;
    }
    brimvale::engine::llm_step::LlmCancel cancel;
    LocalLlm local_llm(cancel);
    auto ours = [&local_llm] {
        return local_llm.generate(BRIMVALE_BENCH_LLM_MODEL, kSystem, kUser, 0.0f, kTokens, false);
    };
    if (auto warm = ours(); !warm) {
        state.SkipWithError(warm.error().display().c_str());
        return;
    }
    (void)bare.generate();

    double ours_tps = 0, bare_tps = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto answer = ours();
        const double ours_s = seconds_since(t0);
        t0 = Clock::now();
        const std::size_t bare_tokens = bare.generate();
        const double bare_s = seconds_since(t0);
        if (!answer || bare_tokens != kTokens) {
            state.SkipWithError("a side did not generate the full token count");
            return;
        }
        ours_tps = kTokens / ours_s;
        bare_tps = static_cast<double>(bare_tokens) / bare_s;
    }
    state.counters["ours_tok_per_s"] = ours_tps;
    state.counters["bare_tok_per_s"] = bare_tps;
    state.counters["ratio"] = ours_tps / bare_tps;
}
BENCHMARK(BM_LocalLlmGenerateOverBareDecodeLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
