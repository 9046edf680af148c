/*
 * Answers the commands that try out the configured model, list a provider's models, list the
 * models a local server has loaded, and read the OpenRouter credit. The trial runs through the
 * same post-processing as a real dictation, while the model list and the credit go through
 * send_with_retry and then outcome_json, which yields either JSON or an error worded from a
 * QueryTexts. Small helpers without state judge the single model entries. The handlers registered
 * at the end run on the blocking pool and share the retry clock; the trial also uses the local
 * model.
 */
#include "engine/api_engines/llm/llm_provider_commands.hpp"

#include "engine/http/http_common.hpp"
#include "engine/api_engines/llm/llm_loaded_models.hpp"
#include "engine/api_engines/llm/llm_postprocess.hpp"
#include "engine/api_engines/llm/llm_providers.hpp"
#include "engine/api_engines/llm/llm_transport.hpp"
#include "engine/models/download/download_client.hpp"
#include "engine/router/blocking_handler.hpp"
#include "text/unicode_text.hpp"
#include "json_limits.hpp"
#include "settings/settings_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

namespace brimvale::engine::api_engines::llm {
namespace {

using Json = nlohmann::json;
namespace ut = text;

constexpr auto kDefaultProvider = "ollama";
constexpr auto kDefaultMode = "improve";
constexpr std::string_view kOllama = "ollama";
constexpr std::string_view kLmStudio = "lmstudio";
constexpr std::string_view kOpenRouter = "openrouter";
constexpr std::string_view kFreeSuffix = ":free";

// Words of model names that are no chat models.
constexpr std::array<std::string_view, 10> kNonChatWords = {"ocr",  "embed", "rerank", "clip", "whisper",
                                                            "-tts", "-stt",  "bge",    "vad",  "speech"};
// Words of reasoning model ids.
constexpr std::array<std::string_view, 7> kReasoningIdWords = {"reasoning", "thinking", "-r1",       "/o1",
                                                               "/o3",       "qwq",      "deepseek-r"};

// Decides who is asked for loaded models. For other providers, "custom" and the in-process "local"
// among them, the commands below answer unsupported or undetermined.
bool is_local_server(std::string_view provider) { return provider == kOllama || provider == kLmStudio; }

// A plain substring search that respects case. The word lists are in lower case, so callers must
// lower the text first.
bool contains_any(std::string_view text, std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// JSON has no notation for NaN or infinity, so such values become an explicit null.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Null stands for a price that is not known, which a reader must be able to tell from a price of
// 0.
Json optional_number(const std::optional<double>& value) { return value ? finite_or_null(*value) : Json(nullptr); }

// The texts one request maps its failures to.
struct QueryTexts {
    std::string_view send_failed;  // "{}" the client's error
    std::string_view read_failed;  // "{}" the reader's error
    std::string_view too_large;    // "{}" the byte count
    std::string_view http_error;   // "{}" the status, "{}" the excerpt
    // "{}" the parser's error
    std::string_view parse_failed;
};

constexpr QueryTexts kModelListTexts = {"LLM models request failed: {}", "Failed to read models response: {}",
                                        "LLM models response too large ({} bytes)", "LLM models error (HTTP {}): {}",
                                        "Failed to parse models response: {}"};
constexpr QueryTexts kBalanceTexts = {
    "OpenRouter balance request failed: {}", "Failed to read OpenRouter balance response: {}",
    "OpenRouter balance response too large ({} bytes)", "OpenRouter balance error (HTTP {}): {}",
    "OpenRouter balance parse failed: {}"};

AppError engine_error(std::string text) { return AppError::engine(std::move(text)); }

// The least an attempt of the model list is given, even when the budget is
// nearly spent (the budget's own stop ends it anyway).
constexpr std::chrono::milliseconds kMinAttemptTime{100};

// The parsed JSON body of a successful outcome, or its failure in `texts`.
AppResult<Json> outcome_json(http::RetryOutcome outcome, const QueryTexts& texts) {
    // Taken once for all branches. A success needs a code as well, in case its body turns out not
    // to parse.
    const ErrorCode code = http::retry_failure_code(outcome);
    const auto failed = [code](std::string text) { return tl::unexpected(engine_error(std::move(text)).with_code(code)); };
    // The texts are chosen at run time, so fmt cannot check them when compiling: a text with more
    // placeholders than arguments throws when the failure occurs. Only http_error gets two
    // arguments.
    if (auto* e = std::get_if<http::RetrySendFailed>(&outcome))
        return failed(fmt::format(fmt::runtime(texts.send_failed), e->error.message));
    if (auto* e = std::get_if<http::RetryReadFailed>(&outcome))
        return failed(fmt::format(fmt::runtime(texts.read_failed), e->message));
    if (auto* e = std::get_if<http::RetryTooLarge>(&outcome))
        return failed(fmt::format(fmt::runtime(texts.too_large), e->bytes));
    if (auto* e = std::get_if<http::RetryHttpError>(&outcome)) {
        return failed(fmt::format(fmt::runtime(texts.http_error), models::download::http_status_text(e->status),
                                  e->excerpt));
    }
    // The body is the service's answer, already masked; an answer that is no
    // JSON is the service's fault.
    const std::string& body = std::get<http::RetrySuccess>(outcome).body;
    auto parsed = parse_json_text(body, "brimvale_lib::engine::api_engines::llm::provider_commands");
    if (!parsed) return failed(fmt::format(fmt::runtime(texts.parse_failed), parsed.error()));
    return std::move(*parsed);
}

// A number at `pointer`, integers converted; 0 for anything else.
double number_at(const Json& answer, const char* pointer) {
    const Json::json_pointer at(pointer);
    // contains follows the whole path, so an answer without "data" gives 0, where at alone would
    // throw.
    if (!answer.contains(at)) return 0.0;
    const Json& value = answer.at(at);
    return value.is_number() ? value.get<double>() : 0.0;
}

}  // namespace

// One hit anywhere in the name is enough: "nomic-embed-text" is refused for "embed", while
// "llama3.1:8b" passes.
bool is_chat_model_name(std::string_view name) { return !contains_any(ut::to_lower_ascii(name), kNonChatWords); }

// Refuses an entry only when its modality clearly says so; a missing or unreadable one counts as
// text. "text+image->text" passes, "text->image" does not, since only the part after the last
// arrow is searched.
bool model_outputs_text(const Json& entry) {
    const Json::json_pointer at("/architecture/modality");
    if (!entry.is_object() || !entry.contains(at)) return true;
    const Json& modality = entry.at(at);
    if (!modality.is_string()) return true;
    const auto& text = modality.get_ref<const std::string&>();
    const auto arrow = text.rfind("->");
    if (arrow == std::string::npos) return true;
    // The arrow is two characters long, so the start position is at most the length of the text,
    // which find accepts.
    return text.find("text", arrow + 2) != std::string::npos;
}

// Accepts a JSON number or a string holding one, and scales it by kTokensPerPriceUnit. Nothing
// means the price is unknown, not that it is 0. The key becomes part of a JSON pointer, so it must
// not contain "/" or "~".
std::optional<double> model_price_per_million(const Json& entry, std::string_view key) {
    const Json::json_pointer at("/pricing/" + std::string(key));
    if (!entry.is_object() || !entry.contains(at)) return std::nullopt;
    const Json& value = entry.at(at);
    double price = 0.0;
    if (value.is_number()) {
        price = value.get<double>();
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // from_chars ignores the locale and skips no leading blanks. The string must be used up to
        // its end: "0.000002" is read, " 1" and "0.5 USD" give nothing. "inf" and "nan" are read
        // as well and become null later in optional_number.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), price);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return price * kTokensPerPriceUnit;
}

// Condenses one entry of the list; an entry without a string id gives nothing, since it could not
// be selected. Other fields may be missing and then end up as null or false.
std::optional<Json> parse_llm_model_meta(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto id_it = entry.find("id");
    if (id_it == entry.end() || !id_it->is_string()) return std::nullopt;
    const auto& id = id_it->get_ref<const std::string&>();

    const auto prompt = model_price_per_million(entry, "prompt");
    const auto completion = model_price_per_million(entry, "completion");
    // Without the ":free" suffix both prices must be known and 0, so a server that states no
    // prices does not make its models free. Comparing with exactly 0.0 works because scaling
    // leaves 0 at 0.
    const bool is_free = id.ends_with(kFreeSuffix) || (prompt && completion && *prompt == 0.0 && *completion == 0.0);

    // Stays null unless the entry holds a whole number of at least 0: 131072 is kept, while -1,
    // 8192.5 and "8192" are not. The unsigned test comes first so that only signed values are read
    // as int64.
    Json context_length = nullptr;
    if (const auto it = entry.find("context_length");
        it != entry.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
        context_length = it->get<std::uint64_t>();

    // What the provider declares comes first: a supported parameter such as "include_reasoning"
    // settles it.
    bool is_reasoning = false;
    if (const auto it = entry.find("supported_parameters"); it != entry.end() && it->is_array()) {
        is_reasoning = std::any_of(it->begin(), it->end(), [](const Json& p) {
            return p.is_string() && p.get_ref<const std::string&>().find("reasoning") != std::string::npos;
        });
    }
    // Otherwise the id decides. "deepseek/deepseek-r1" is found by "-r1" and "openai/o3-mini" by
    // "/o3"; a bare "o3-mini" is not found, as that word includes the slash.
    if (!is_reasoning) is_reasoning = contains_any(ut::to_lower_ascii(id), kReasoningIdWords);

    return Json{{"id", id},
                {"prompt_price", optional_number(prompt)},
                {"completion_price", optional_number(completion)},
                {"is_free", is_free},
                {"context_length", std::move(context_length)},
                {"is_reasoning", is_reasoning}};
}

// A name without a tag matches the same model with a tag, but not the other way round: "llama3"
// finds "llama3:latest", whereas "llama3:8b" does not find "llama3". An empty list means not
// loaded; the caller keeps failed queries away from here.
LoadedCheck model_loaded_in(std::string_view model, const std::vector<std::string>& loaded_names) {
    const std::string wanted = ut::to_lower_ascii(model);
    // The colon marks the end of the name; without it "llama3" would also match "llama3.1:8b".
    const std::string tagged = wanted + ":";
    for (const auto& name : loaded_names) {
        const std::string lower = ut::to_lower_ascii(name);
        if (lower == wanted || lower.starts_with(tagged)) return LoadedCheck::Loaded;
    }
    return LoadedCheck::NotLoaded;
}

// A model known not to be loaded takes precedence over a slow answer. An undetermined state can
// still give "jit", from kJitWarningElapsedMs on, that value included.
Json test_llm_warning(std::string_view provider, LoadedCheck loaded, std::int64_t elapsed_ms) {
    if (!is_local_server(provider)) return nullptr;
    if (loaded == LoadedCheck::NotLoaded) return "not_loaded";
    if (elapsed_ms >= kJitWarningElapsedMs) return "jit";
    return nullptr;
}

Json test_llm(http::RetryClock& clock, LocalLlm& local_llm) {
    const std::string provider = settings_cache::get_str("llm_provider", kDefaultProvider);
    const LlmEndpoint endpoint = resolve_llm_endpoint(provider, SettingsSnapshot::current());
    const std::string key = llm_api_key_for(provider);
    const std::string model(ut::trim(settings_cache::get_str("llm_model", "")));

    // Has to be found out before the trial: a server that loads models on demand would list the
    // model afterwards in either case. A failed query leaves it undetermined.
    LoadedCheck loaded = LoadedCheck::Undetermined;
    if (!model.empty() && is_local_server(provider)) {
        if (const auto names = fetch_loaded_model_ids(provider, endpoint.base_url, key))
            loaded = model_loaded_in(model, *names);
    }

    const std::string mode = settings_cache::get_str("llm_mode", kDefaultMode);
    // Started after the query for loaded models, so that its time does not count towards the
    // warning.
    const auto started = std::chrono::steady_clock::now();
    // Runs the mode rather than a translation, with retries, whose waits count as elapsed time,
    // and with no database, so the trial leaves no usage record. Success means that an answer
    // came, not that the text was altered: cleaning may have fallen back to the input.
    const auto answer =
        postprocess_with_mode(clock, local_llm, std::nullopt, kTestLlmText, kTestLlmLanguage, mode, true, nullptr);
    const std::int64_t elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

    if (!answer) {
        // The failure's text with its code and reason, which word it.
        Json failed = answer.error().fields();
        // A failed trial is still a valid answer of the command, so it is returned as JSON and not
        // as an error.
        failed["success"] = false;
        failed["elapsed_ms"] = elapsed_ms;
        return failed;
    }
    // Three states: null when the server could not be asked or was not, otherwise true or false.
    const Json model_loaded = loaded == LoadedCheck::Undetermined ? Json(nullptr) : Json(loaded == LoadedCheck::Loaded);
    return Json{{"success", true},
                {"elapsed_ms", elapsed_ms},
                {"model_loaded", model_loaded},
                {"warning", test_llm_warning(provider, loaded, elapsed_ms)}};
}

AppResult<Json> list_llm_models_meta(http::RetryClock& clock) {
    const std::string provider = settings_cache::get_str("llm_provider", kDefaultProvider);
    const LlmEndpoint endpoint = resolve_llm_endpoint(provider, SettingsSnapshot::current());
    const std::string key = llm_api_key_for(provider);
    const std::uint64_t timeout_secs =
        std::max(settings_cache::get_u64("llm_timeout", kModelListDefaultTimeoutSecs), kModelListMinTimeoutSecs);

    auto client = http::shared_http_client(false);
    if (!client) return tl::unexpected(client.error());
    // Every attempt and every wait between them share one budget of the
    // setting's time-out: retries never stretch the call past it.
    const auto budget = std::chrono::seconds(timeout_secs);
    // Counted on the steady clock, so a change of the system time cannot stretch or shorten the
    // budget.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::stop_source out_of_time;
    std::mutex timer_lock;
    std::condition_variable_any timer_wake;
    // Declared after the objects it captures by reference, so it is destroyed first: the jthread
    // destructor asks it to stop and joins it while they still exist, even if an exception leaves
    // the function.
    std::jthread timer([&](std::stop_token done) {
        std::unique_lock lock(timer_lock);
        // The predicate is constantly false, so the wait ends only at the deadline or on a stop
        // request and returns false in both cases; done tells them apart. The wait on a stop token
        // is why the condition variable is a condition_variable_any.
        if (!timer_wake.wait_until(lock, done, deadline, [] { return false; }) && !done.stop_requested()) {
            out_of_time.request_stop();
        }
    });
    auto outcome = http::send_with_retry(
        clock, "LLM models", kProviderQueryAttempts,
        [&] {
            // Worked out anew for each attempt, which is why the request is built inside the
            // lambda: with a budget of 10 s and 7 s spent, the next attempt gets 3 s, and with 20
            // ms left it gets 100 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            return http::PreparedRequest{*client, build_llm_models_request(endpoint, key, std::max(left, kMinAttemptTime))};
        },
        out_of_time.get_token());
    // Wakes the timer as soon as the outcome is there; otherwise it could go on waiting for the
    // deadline while the answer is parsed.
    timer.request_stop();
    // Once the timer has fired the outcome is ignored, because a stopped send would otherwise be
    // worded as some other failure.
    if (out_of_time.stop_requested()) {
        return tl::unexpected(AppError(AppErrorKind::Engine, AppErrorReason::TimedOut,
                                       fmt::format("LLM models request failed: no answer within {} s", timeout_secs)));
    }
    auto answer = outcome_json(std::move(outcome), kModelListTexts);
    if (!answer) return tl::unexpected(answer.error());

    Json models = Json::array();
    // A body without a "data" array gives an empty list, not an error.
    if (answer->is_object()) {
        if (const auto data = answer->find("data"); data != answer->end() && data->is_array()) {
            for (const auto& entry : *data) {
                // This filter lets through what it cannot judge, even an entry that is no object;
                // parse_llm_model_meta then drops it.
                if (!model_outputs_text(entry)) continue;
                auto meta = parse_llm_model_meta(entry);
                // get_ref relies on the id being a string, which parse_llm_model_meta has ensured.
                // The test for nothing must stay in front of it.
                if (!meta || !is_chat_model_name((*meta)["id"].get_ref<const std::string&>())) continue;
                models.push_back(std::move(*meta));
            }
        }
    }
    return Json{{"models", std::move(models)}};
}

Json list_loaded_llm_models() {
    const std::string provider = settings_cache::get_str("llm_provider", kDefaultProvider);
    // The two flags keep apart what an empty list alone could not: a provider that is not asked, a
    // server that did not answer, and a server with nothing loaded.
    if (!is_local_server(provider))
        return Json{{"supported", false}, {"reachable", false}, {"models", Json::array()}};
    const LlmEndpoint endpoint = resolve_llm_endpoint(provider, SettingsSnapshot::current());
    const auto names = fetch_loaded_model_ids(provider, endpoint.base_url, llm_api_key_for(provider));
    if (!names) return Json{{"supported", true}, {"reachable", false}, {"models", Json::array()}};
    Json models = Json::array();
    for (const auto& name : *names)
        if (is_chat_model_name(name)) models.push_back(name);
    return Json{{"supported", true}, {"reachable", true}, {"models", std::move(models)}};
}

AppResult<Json> get_openrouter_balance(http::RetryClock& clock) {
    // Reads OpenRouter's own key, whichever provider is selected. It is trimmed because a stray
    // line break would spoil the Authorization header.
    const std::string key(ut::trim(llm_api_key_for(kOpenRouter)));
    if (key.empty()) {
        return tl::unexpected(AppError(AppErrorKind::ApiAuth, AppErrorReason::LlmKeyMissing, "OpenRouter API key is not set"));
    }

    auto client = http::shared_http_client(false);
    if (!client) return tl::unexpected(client.error());
    // Built once for all attempts, since its time-out is fixed; unlike the model list, this query
    // has no budget spanning the retries.
    http::HttpRequest request;
    request.url = llm_provider_origins().openrouter + std::string(kOpenRouterCreditsPath);
    request.headers.emplace_back("Authorization", "Bearer " + key);
    request.timeout = kOpenRouterBalanceTimeout;
    auto answer = outcome_json(
        http::send_with_retry(clock, "OpenRouter balance", kProviderQueryAttempts,
                        [&] { return http::PreparedRequest{*client, request}; }),
        kBalanceTexts);
    if (!answer) return tl::unexpected(answer.error());

    // A missing number counts as 0. Credits of 10 and a usage of 7.5 leave 2.5.
    const double credits = number_at(*answer, "/data/total_credits");
    const double usage = number_at(*answer, "/data/total_usage");
    const double remaining = credits - usage;
    // Low is reported only for a finite remainder: minus infinity would lie below the threshold
    // although the remainder is given as null.
    return Json{{"success", true},
                {"remaining", finite_or_null(remaining)},
                {"total_credits", finite_or_null(credits)},
                {"total_usage", finite_or_null(usage)},
                {"low", std::isfinite(remaining) && remaining < kLowBalanceThreshold},
                {"threshold", kLowBalanceThreshold}};
}

// The handlers hold copies of the shared clock and so keep it alive, but only a reference to
// local_llm, which must outlive them.
void register_llm_provider_commands(router::EngineHandlers& handlers, RequiredShared<http::RetryClock> clock,
                                    LocalLlm& local_llm) {
    using router::EngineCommand;
    using router::EngineResult;
    handlers.add(EngineCommand::TestLlm, router::on_blocking_pool([clock, &local_llm](const Json&) -> EngineResult {
                     return test_llm(*clock, local_llm);
                 }));
    handlers.add(
        EngineCommand::ListLlmModelsMeta,
        router::on_blocking_pool([clock](const Json&) -> EngineResult { return list_llm_models_meta(*clock); }));
    // Needs no clock, because the query for loaded models is made without the retry helper.
    handlers.add(
        EngineCommand::ListLoadedLlmModels,
        router::on_blocking_pool([](const Json&) -> EngineResult { return list_loaded_llm_models(); }));
    handlers.add(
        EngineCommand::GetOpenrouterBalance,
        router::on_blocking_pool([clock](const Json&) -> EngineResult { return get_openrouter_balance(*clock); }));
}

}  // namespace brimvale::engine::api_engines::llm
