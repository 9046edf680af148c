#pragma once
// The in-process LLM over llama.cpp (provider "local"): a LocalLlm holds at
// most one loaded GGUF model, reused while its path and GPU choice stay the
// same, dropped after any failed generation, on request and after a period
// without use. The program builds one in startup::Program; the LLM post-processing, the
// local-model commands and the idle watcher are handed it. Every call blocks
// (loading and generation run in the caller's thread); callers run them on
// the blocking pool. The value's lock (over its loaded model and context) is
// held for a whole load or generation, so its generations run one at a time.
// llama.cpp is opened at the first load, not at start; when it cannot be,
// every load answers the Engine error "local LLM runtime is not available:
// <the loader's reason>".
// Log target `brimvale_lib::engine::api_engines::llm::local_engine`.

#include "errors/app_error.hpp"
#include "engine/llm_step/llm_cancel.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::api_engines::llm {

// Fixed load parameters.
inline constexpr std::int32_t kLocalLlmGpuLayersAll = 999;
inline constexpr std::uint32_t kLocalLlmContextTokens = 4096;
inline constexpr std::uint32_t kLocalLlmBatchTokens = 4096;
// Fixed generation parameters.
inline constexpr std::uint32_t kLocalLlmPromptReserve = 4;  // a prompt may fill n_ctx minus this
inline constexpr std::int32_t kLocalLlmTopK = 40;
inline constexpr float kLocalLlmTopP = 0.95f;
inline constexpr std::size_t kLocalLlmTopPMinKeep = 1;
inline constexpr std::uint32_t kLocalLlmSeed = 0;
inline constexpr std::size_t kLocalLlmPieceBytes = 512;       // first try per token; longer pieces get their size
inline constexpr std::size_t kLocalLlmTokenizeSlack = 16;    // tokens beyond the prompt's byte count
inline constexpr std::uint32_t kLocalLlmMaxGeneratedTokens = 2'147'483'647;

// The model path check that runs before the lock is taken: a path blank
// after trimming is "Local LLM model is not configured. Pick a model in
// Settings → LLM."; a path that is not an existing regular file is "Local
// LLM model file not found: <path as given>".
AppResult<void> check_local_llm_model(std::string_view path);

struct LoadedLocalLlm;

// The loaded local model and its context under their lock.
class LocalLlm {
public:
    // `cancel` is the flag the token loop polls; it outlives the value.
    explicit LocalLlm(llm_step::LlmCancel& cancel);
    ~LocalLlm();
    LocalLlm(const LocalLlm&) = delete;
    LocalLlm& operator=(const LocalLlm&) = delete;

    // The cancel flag this value's generations poll, which a post-processing
    // clears when nothing is registered on it.
    llm_step::LlmCancel& cancel() const { return cancel_; }

    // Generates the model's answer to the system prompt and the user text:
    // loads or reuses the model at `path` (999 GPU layers when `gpu`, else 0),
    // builds the prompt with the model's chat template or the ChatML form,
    // decodes it and samples at most `max_tokens` tokens (0 allows one),
    // greedily when `temperature` ≤ 0. Stops before any token once the
    // value's cancel flag is set and answers what it has. Errors are Engine
    // errors with the engine's texts; after a failure past the load, the
    // model is dropped.
    AppResult<std::string> generate(std::string_view path, std::string_view system_prompt, std::string_view user_text,
                                    float temperature, std::uint32_t max_tokens, bool gpu);

    // Checks the path, then loads or reuses the model and marks it used: the
    // body of the `load_local_llm` command.
    AppResult<void> load_model_now(std::string_view path, bool gpu);

    // Drops the loaded model, if any (waits for a running generation).
    void unload();

    // Drops the model when it has not been used for at least `timeout`; true
    // when it did.
    bool unload_if_idle(std::chrono::seconds timeout);

    // Whether a model is loaded now (waits for a running generation).
    bool loaded();

private:
    // Loads the model at `path` unless the same one is loaded already; the
    // caller holds `lock_`. After a failure the value holds none.
    AppResult<void> load_or_reuse(std::string_view path, bool gpu);

    llm_step::LlmCancel& cancel_;
    std::mutex lock_;
    std::unique_ptr<LoadedLocalLlm> state_;
};

// The prompt's tokens through `tokenize`, which follows llama_tokenize's
// contract: it answers the number of tokens written, or minus the number it
// needs when `out` is too small. The first buffer holds the prompt's bytes +
// kLocalLlmTokenizeSlack tokens; a tokenizer that splits text more finely
// than that gets one more call with the size it asked for. Error: "local LLM
// tokenize failed (rc=<answer>)".
tl::expected<std::vector<std::int32_t>, std::string> tokenize_prompt(
    std::string_view prompt, const std::function<std::int32_t(std::span<std::int32_t>)>& tokenize);

}  // namespace brimvale::engine::api_engines::llm
