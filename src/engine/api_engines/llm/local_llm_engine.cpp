/*
 * Generates text with a GGUF model inside this process, calling llama.cpp through the function
 * table that `llama()` returns. A request checks the path, starts the backend once per process,
 * then takes the lock and holds it through loading and generation, so one `LocalLlm` runs one
 * generation at a time. The loaded model and its context stay for the next request with the same
 * path and GPU choice; a failed generation drops them. Generation builds the prompt, tokenizes and
 * decodes it, then samples token by token until an end token, a cancel or a limit.
 */
#include "engine/api_engines/llm/local_llm_engine.hpp"

#include "engine/http/http_common.hpp"
#include "engine/api_engines/llm/llama_library.hpp"
#include "engine/inference/ggml_backends.hpp"
#include "engine/models/gguf_file_check.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace brimvale::engine::api_engines::llm {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::api_engines::llm::local_engine";

constexpr std::string_view kImStart = "<|im_start|>";
constexpr std::string_view kImEnd = "<|im_end|>";

using Clock = std::chrono::steady_clock;

// Like the two deleters in `LoadedLocalLlm`, this calls through the loaded library's table, so
// such objects may exist only after `init_backend_once` has succeeded.
struct SamplerFree {
    void operator()(llama_sampler* sampler) const { llama().sampler_free(sampler); }
};

}  // namespace

// One loaded model. The members are declared so that the context is
// destroyed before the model it belongs to.
struct LoadedLocalLlm {
    struct ContextFree {
        void operator()(llama_context* context) const { llama().free(context); }
    };
    struct ModelFree {
        void operator()(llama_model* model) const { llama().model_free(model); }
    };

    // Compared as text when a request comes in: another spelling of the same file counts as a
    // different model and causes a reload.
    std::string model_path;
    // Set by a load, by `load_model_now` and at the start of each `generate`; `unload_if_idle`
    // measures from here.
    http::Clock::time_point last_used;
    // The choice the caller asked for, kept to decide on reuse.
    bool gpu = false;
    std::unique_ptr<llama_model, ModelFree> model;
    std::unique_ptr<llama_context, ContextFree> context;
};

namespace {

AppError fail(std::string text) { return AppError::engine(std::move(text)); }

// ggml's backends, then llama.cpp itself, once per process; the answer of
// the first call stays.
AppResult<void> init_backend_once() {
    // The initialiser of a function-local static runs once even when several threads arrive
    // together; the others wait for it. A failure is kept too, so later calls return the same
    // error without trying again.
    static const AppResult<void> ready = []() -> AppResult<void> {
        inference::load_ggml_backends();
        if (auto library = load_llama_library(); !library) {
            return tl::unexpected(fail("local LLM runtime is not available: " + library.error()));
        }
        // Set before the backend starts, so that its messages are forwarded as well.
        // `load_or_reuse` depends on this forwarding to learn why a model did not load.
        llama().log_set(inference::forward_ggml_log, nullptr);
        llama().backend_init();
        return {};
    }();
    return ready;
}

// The file-name part of the path for the log, or the whole path when it has
// none or it is not UTF-8.
std::string name_for_log(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    if (name.empty() || !utf8::is_valid(name)) return path;
    return name;
}

std::string remove_chatml_markers(std::string_view text) {
    std::string out(text);
    for (const std::string_view marker : {kImStart, kImEnd}) {
        for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at)) out.erase(at, marker.size());
    }
    return out;
}

// The prompt through the model's own chat template, or nothing when it has
// none or the template cannot be applied.
std::optional<std::string> templated_prompt(const llama_model* model, const std::string& system,
                                            const std::string& user) {
    // A null name asks for the model's default template.
    const char* tmpl = llama().model_chat_template(model, nullptr);
    if (tmpl == nullptr) return std::nullopt;
    const llama_chat_message messages[] = {{"system", system.c_str()}, {"user", user.c_str()}};
    // With no buffer this call only measures: it returns the bytes needed. The `true` ends the
    // prompt with the opening of the assistant's turn, so the model writes an answer.
    const std::int32_t n = llama().chat_apply_template(tmpl, messages, 2, true, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::vector<char> buffer(static_cast<std::size_t>(n) + 1);
    const std::int32_t m =
        llama().chat_apply_template(tmpl, messages, 2, true, buffer.data(), static_cast<std::int32_t>(buffer.size()));
    if (m <= 0) return std::nullopt;
    // The second call may report more bytes than fit, so the view is capped at the buffer's size.
    return http::lossy_utf8(std::string_view(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(m), buffer.size())));
}

// The fallback when the model's template gives nothing. The assistant's turn is left open at the
// end for the model to continue.
std::string chatml_prompt(std::string_view system, std::string_view user) {
    return "<|im_start|>system\n" + remove_chatml_markers(system) + "<|im_end|>\n<|im_start|>user\n" +
           remove_chatml_markers(user) + "<|im_end|>\n<|im_start|>assistant\n";
}

std::unique_ptr<llama_sampler, SamplerFree> make_sampler(float temperature) {
    // At zero or below, the most likely token is taken each time, with no randomness.
    if (temperature <= 0.0f) return std::unique_ptr<llama_sampler, SamplerFree>(llama().sampler_init_greedy());
    std::unique_ptr<llama_sampler, SamplerFree> chain(llama().sampler_chain_init(llama().sampler_chain_default_params()));
    if (!chain) return chain;
    // The chain owns the samplers added to it and frees them with itself. Their order matters:
    // top-k and top-p narrow the candidates, the temperature reshapes what is left, and the last
    // one draws the token. Without that last one nothing would be selected.
    llama().sampler_chain_add(chain.get(), llama().sampler_init_top_k(kLocalLlmTopK));
    llama().sampler_chain_add(chain.get(), llama().sampler_init_top_p(kLocalLlmTopP, kLocalLlmTopPMinKeep));
    llama().sampler_chain_add(chain.get(), llama().sampler_init_temp(temperature));
    // Each generation builds a new chain from the same fixed seed, so no random state carries over
    // from an earlier request.
    llama().sampler_chain_add(chain.get(), llama().sampler_init_dist(kLocalLlmSeed));
    return chain;
}

// Appends the text of `token` to `out`. A piece longer than the reused
// buffer is rendered again into a buffer of the size llama.cpp asks for, so
// no text is lost.
void append_piece(const llama_vocab* vocab, llama_token token, std::vector<char>& piece, std::string& out) {
    std::int32_t n = llama().token_to_piece(vocab, token, piece.data(), static_cast<std::int32_t>(piece.size()), 0, true);
    // A negative answer is the needed size with its sign turned: -40 means that the piece takes 40
    // bytes.
    if (n < 0) {
        std::vector<char> larger(static_cast<std::size_t>(-n));
        n = llama().token_to_piece(vocab, token, larger.data(), static_cast<std::int32_t>(larger.size()), 0, true);
        if (n > 0) out.append(larger.data(), static_cast<std::size_t>(n));
        return;
    }
    if (n > 0) out.append(piece.data(), static_cast<std::size_t>(n));
}

// Steps after the load: the caller holds the lock and drops the model when
// this fails.
// The decode loop polls `cancel` before each token.
AppResult<std::string> generate_with(LoadedLocalLlm& loaded, std::string_view system_prompt,
                                     std::string_view user_text, float temperature, std::uint32_t max_tokens,
                                     const llm_step::LlmCancel& cancel) {
    const llama_vocab* vocab = llama().model_get_vocab(loaded.model.get());
    if (vocab == nullptr) return tl::unexpected(fail("local LLM vocab is null"));
    llama_context* context = loaded.context.get();
    // The context is reused between requests, so the tokens of the last one must be cleared or
    // they would still precede this prompt.
    if (llama_memory_t memory = llama().get_memory(context); memory != nullptr) llama().memory_clear(memory, true);

    const std::string system(system_prompt);
    // The template call takes C strings, which would end at a NUL and silently lose the rest of
    // the text.
    if (system.find('\0') != std::string::npos) return tl::unexpected(fail("system prompt contains a NUL byte"));
    const std::string user(user_text);
    if (user.find('\0') != std::string::npos) return tl::unexpected(fail("input contains a NUL byte"));

    std::optional<std::string> templated = templated_prompt(loaded.model.get(), system, user);
    const std::string prompt = templated ? std::move(*templated) : chatml_prompt(system, user);

    auto tokenized = tokenize_prompt(prompt, [&](std::span<llama_token> out) {
        // The two flags let the tokenizer add the model's own special tokens and read markers such
        // as `<|im_start|>` in the prompt as control tokens instead of plain text.
        return llama().tokenize(vocab, prompt.data(), static_cast<std::int32_t>(prompt.size()), out.data(),
                              static_cast<std::int32_t>(out.size()), true, true);
    });
    if (!tokenized) return tl::unexpected(fail(std::move(tokenized.error())));
    std::vector<llama_token> tokens = std::move(*tokenized);
    const auto n_tokens = static_cast<std::int32_t>(tokens.size());

    const std::uint32_t n_ctx = llama().n_ctx(context);
    // Added in 64 bits so that the sum cannot wrap. The reserve keeps room in the context for an
    // answer after the prompt.
    if (static_cast<std::uint64_t>(n_tokens) + kLocalLlmPromptReserve > n_ctx) {
        return tl::unexpected(fail("input too long for local LLM context (" + std::to_string(n_tokens) + " tokens > " +
                                   std::to_string(n_ctx) + ")"));
    }
    if (llama().decode(context, llama().batch_get_one(tokens.data(), n_tokens)) != 0) {
        return tl::unexpected(fail("local LLM prompt decode failed"));
    }

    const auto sampler = make_sampler(temperature);
    if (!sampler) return tl::unexpected(fail("local LLM sampler init failed"));

    // A limit of 0 still allows one token, and a larger one is cut to
    // `kLocalLlmMaxGeneratedTokens`.
    std::uint32_t remaining = std::clamp<std::uint32_t>(max_tokens, 1, kLocalLlmMaxGeneratedTokens);
    std::uint64_t pos = static_cast<std::uint64_t>(n_tokens);
    std::string output;
    std::vector<char> piece(kLocalLlmPieceBytes);
    while (remaining > 0) {
        --remaining;
        // A cancel is no error here: the text so far is returned as a success and the model stays
        // loaded. A caller that must tell the two apart has to look at the cancel state itself.
        if (cancel.cancel_requested()) {
            log::info(kLogTarget, "local LLM: decode aborted by post-processing cancel");
            break;
        }
        // Index -1 samples from the last decoded position: the end of the prompt in the first
        // round, the previous token afterwards. That is why each accepted token is decoded before
        // the next round.
        llama_token token = llama().sampler_sample(sampler.get(), context, -1);
        if (llama().vocab_is_eog(vocab, token)) break;
        append_piece(vocab, token, piece, output);
        ++pos;
        // `pos` counts the context places used by prompt and answer. With an `n_ctx` of 4096 and a
        // prompt of 4000 tokens, the loop stops at 4095, after 95 tokens; the last one is already
        // in `output` and needs no decode.
        if (pos >= n_ctx - 1) break;
        if (llama().decode(context, llama().batch_get_one(&token, 1)) != 0) {
            return tl::unexpected(fail("local LLM token decode failed"));
        }
    }
    // Repaired only once all pieces are joined, because one UTF-8 character can be split over two
    // tokens and converting piece by piece would damage it.
    return http::lossy_utf8(output);
}

}  // namespace

// Needs neither the library nor the lock, so both entry points call it first and a wrong path is
// reported even where the runtime is unavailable. A path of only whitespace counts as not
// configured, which has its own reason code, apart from the NotFound of a missing file.
AppResult<void> check_local_llm_model(std::string_view path) {
    if (text::trim(path).empty()) {
        return tl::unexpected(AppError(AppErrorKind::Engine, AppErrorReason::LlmModelMissing,
                                       "Local LLM model is not configured. Pick a model in Settings → LLM."));
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::path(std::string(path)), ec) || ec) {
        return tl::unexpected(fail("Local LLM model file not found: " + std::string(path)).with_code(ErrorCode::NotFound));
    }
    return {};
}

LocalLlm::LocalLlm(llm_step::LlmCancel& cancel) : cancel_(cancel) {}

// Defined here because `LoadedLocalLlm` is complete only in this file, and destroying `state_`
// needs the complete type.
LocalLlm::~LocalLlm() = default;

// The caller must hold `lock_`. On success `state_` is set; after a failure it is empty, even if
// another model was loaded before.
AppResult<void> LocalLlm::load_or_reuse(std::string_view path, bool gpu) {
    if (state_ && state_->model_path == path && state_->gpu == gpu) return {};
    // The old model is freed before the new one is read, so the two never take up memory together.
    state_.reset();

    const std::string owned(path);
    if (owned.find('\0') != std::string::npos) return tl::unexpected(fail("model path contains a NUL byte"));

    // llama.cpp trusts the file's sizes and offsets; a damaged or hostile
    // file is refused before it reads one.
    if (auto checked = models::check_gguf_file(owned); !checked) {
        log::warn(kLogTarget, "local LLM model file refused: {}", checked.error());
        return tl::unexpected(fail(fmt::format("failed to load local LLM model: {}: {}", owned, checked.error())));
    }

    llama_model_params model_params = llama().model_default_params();
    model_params.n_gpu_layers = gpu ? kLocalLlmGpuLayersAll : 0;
    (void)inference::take_last_ggml_error();
    // The stored ggml error was cleared just above, so a reason read after a failure belongs to
    // this load and not to earlier work.
    std::unique_ptr<llama_model, LoadedLocalLlm::ModelFree> model(
        llama().model_load_from_file(owned.c_str(), model_params));
    if (!model) {
        // llama.cpp says why only in its log: its last error line is the reason.
        std::string reason = inference::take_last_ggml_error();
        if (reason.empty()) reason = "llama.cpp could not read the model";
        return tl::unexpected(fail(fmt::format("failed to load local LLM model: {}: {}", owned, reason)));
    }

    llama_context_params context_params = llama().context_default_params();
    context_params.n_ctx = kLocalLlmContextTokens;
    context_params.n_batch = kLocalLlmBatchTokens;
    // Until both exist, the model and the context belong to local pointers: if the context fails,
    // the return frees the model.
    std::unique_ptr<llama_context, LoadedLocalLlm::ContextFree> context(
        llama().init_from_model(model.get(), context_params));
    if (!context) return tl::unexpected(fail("failed to create local LLM context"));

    // Filled only now, so a non-null `state_` means a usable model with its context.
    state_ = std::make_unique<LoadedLocalLlm>();
    state_->model_path = owned;
    state_->last_used = http::Clock::now();
    state_->gpu = gpu;
    state_->model = std::move(model);
    state_->context = std::move(context);
    log::info(kLogTarget, "local LLM loaded: {} (gpu={})", name_for_log(owned), gpu);
    return {};
}

AppResult<std::string> LocalLlm::generate(std::string_view path, std::string_view system_prompt,
                                          std::string_view user_text, float temperature, std::uint32_t max_tokens,
                                          bool gpu) {
    if (auto checked = check_local_llm_model(path); !checked) return tl::unexpected(checked.error());
    if (auto ready = init_backend_once(); !ready) return tl::unexpected(ready.error());
    // Held until the answer is returned, so that no other thread can replace or unload the model
    // during the token loop.
    std::lock_guard hold(lock_);
    if (auto loaded = load_or_reuse(path, gpu); !loaded) return tl::unexpected(loaded.error());
    state_->last_used = http::Clock::now();
    auto answer = generate_with(*state_, system_prompt, user_text, temperature, max_tokens, cancel_);
    // Any failure, even a prompt that is too long, drops the model, so the next request starts
    // from a fresh load and not from a half-used context.
    if (!answer) state_.reset();
    return answer;
}

// Goes through the same steps as `generate` up to the load, so a later `generate` with the same
// path and GPU choice finds the model ready. When it is already loaded, only `last_used` changes.
AppResult<void> LocalLlm::load_model_now(std::string_view path, bool gpu) {
    if (auto checked = check_local_llm_model(path); !checked) return checked;
    if (auto ready = init_backend_once(); !ready) return ready;
    std::lock_guard hold(lock_);
    if (auto loaded = load_or_reuse(path, gpu); !loaded) return loaded;
    state_->last_used = http::Clock::now();
    return {};
}

tl::expected<std::vector<std::int32_t>, std::string> tokenize_prompt(
    std::string_view prompt, const std::function<std::int32_t(std::span<std::int32_t>)>& tokenize) {
    // `generate_with` passes these buffers to llama.cpp as `llama_token`, so the two types must be
    // the same.
    static_assert(std::is_same_v<llama_token, std::int32_t>);
    // One place per byte of the prompt, plus some slack, is the first guess; a second call is made
    // only when this is too small.
    std::vector<std::int32_t> tokens(prompt.size() + kLocalLlmTokenizeSlack);
    std::int32_t n_tokens = tokenize(tokens);
    // A negative answer is the size the tokenizer needs (INT32_MIN: too many
    // tokens for its counter, which no buffer mends).
    if (n_tokens < 0 && n_tokens != std::numeric_limits<std::int32_t>::min()) {
        // An answer of -1200 gives a buffer of 1200 places and one more try. The value is widened
        // before the sign is turned, so the negation cannot overflow.
        tokens.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(n_tokens)));
        n_tokens = tokenize(tokens);
    }
    // No tokens at all is a failure as well, as is a second negative answer.
    if (n_tokens <= 0) return tl::unexpected("local LLM tokenize failed (rc=" + std::to_string(n_tokens) + ")");
    tokens.resize(static_cast<std::size_t>(n_tokens));
    return tokens;
}

// Waits for a running generation, and does nothing when no model is loaded.
void LocalLlm::unload() {
    std::lock_guard hold(lock_);
    state_.reset();
}

bool LocalLlm::unload_if_idle(std::chrono::seconds timeout) {
    std::lock_guard hold(lock_);
    // With a timeout of 300 s, a model last used 299 s ago stays and one at exactly 300 s is
    // dropped. The lock keeps this check and the reset together, so no request can start between
    // them.
    if (!state_ || http::Clock::now() - state_->last_used < timeout) return false;
    state_.reset();
    log::info(kLogTarget, "local LLM idle-unloaded after {}s", timeout.count());
    return true;
}

bool LocalLlm::loaded() {
    // Other threads change `state_` under this lock, so reading it needs the lock too and may wait
    // for a running generation.
    std::lock_guard hold(lock_);
    return state_ != nullptr;
}

}  // namespace brimvale::engine::api_engines::llm
