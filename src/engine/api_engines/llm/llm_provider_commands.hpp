#pragma once
// The LLM page's questions about the configured provider: a test request
// with its timing and the local server's loaded-model state, the provider's
// model list with prices and flags, the models a local Ollama or LM Studio
// server holds in memory, and the remaining OpenRouter credit. Each call reads
// the current settings, blocks its thread (run it on the blocking pool),
// changes no setting and keeps no state; the retries of its requests wait on
// the retry clock it is handed.

#include "errors/app_error.hpp"
#include "engine/api_engines/llm/local_llm_engine.hpp"
#include "engine/http/retry_clock.hpp"
#include "engine/router/engine_handlers.hpp"
#include "required_call.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::api_engines::llm {

// Provider prices are per token; the page shows them per million tokens.
inline constexpr double kTokensPerPriceUnit = 1'000'000.0;
// A local server that took this long for the test request loaded the model
// just in time.
inline constexpr std::int64_t kJitWarningElapsedMs = 5001;
// Attempts of the model list and the balance requests.
inline constexpr std::uint32_t kProviderQueryAttempts = 3;
// The model list's time-out: `llm_timeout` (this when unset), at least the floor.
inline constexpr std::uint64_t kModelListDefaultTimeoutSecs = 60;
inline constexpr std::uint64_t kModelListMinTimeoutSecs = 5;
inline constexpr auto kOpenRouterBalanceTimeout = std::chrono::seconds(15);
// The credits endpoint, on the OpenRouter origin.
inline constexpr std::string_view kOpenRouterCreditsPath = "/api/v1/credits";
// Below this remaining credit the balance is low.
inline constexpr double kLowBalanceThreshold = 1.0;
// What the test request post-processes.
inline constexpr std::string_view kTestLlmText = "Hello, world.";
inline constexpr std::string_view kTestLlmLanguage = "en";

// False when the ASCII-lower-cased name holds a word of a model that is no
// chat model (embeddings, speech, OCR, re-ranking and the like).
bool is_chat_model_name(std::string_view name);

// False only for an entry whose "/architecture/modality" names, after its
// last "->", an output without "text".
bool model_outputs_text(const nlohmann::json& entry);

// The price at "/pricing/<key>" (a decimal string or a number) per million
// tokens; nothing when missing or unreadable.
std::optional<double> model_price_per_million(const nlohmann::json& entry, std::string_view key);

// One model row {id, prompt_price, completion_price, is_free, context_length,
// is_reasoning} of a provider entry; nothing when it has no string "id".
std::optional<nlohmann::json> parse_llm_model_meta(const nlohmann::json& entry);

// Whether a local server had the configured model loaded before the test.
enum class LoadedCheck { Loaded, NotLoaded, Undetermined };

// Loaded when a loaded name equals the model or is the model followed by
// ":" and a tag, both compared ASCII-lower-cased.
LoadedCheck model_loaded_in(std::string_view model, const std::vector<std::string>& loaded_names);

// The test's warning: for "ollama" and "lmstudio" "not_loaded" when the model
// was not loaded, else "jit" from kJitWarningElapsedMs on; null otherwise.
nlohmann::json test_llm_warning(std::string_view provider, LoadedCheck loaded, std::int64_t elapsed_ms);

// The engine commands of the same names; the test generates with
// `local_llm` when the provider is "local".
nlohmann::json test_llm(http::RetryClock& clock, LocalLlm& local_llm);
AppResult<nlohmann::json> list_llm_models_meta(http::RetryClock& clock);
nlohmann::json list_loaded_llm_models();
AppResult<nlohmann::json> get_openrouter_balance(http::RetryClock& clock);

// Adds to `handlers` the four commands, each on the blocking pool, their
// retries waiting on `clock`, of which each command keeps a share; the test
// generates with `local_llm`, which outlives the handlers.
void register_llm_provider_commands(router::EngineHandlers& handlers, RequiredShared<http::RetryClock> clock,
                                    LocalLlm& local_llm);

}  // namespace brimvale::engine::api_engines::llm
