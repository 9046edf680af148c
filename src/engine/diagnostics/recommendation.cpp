/*
 * Chooses a speech model and accelerator settings for the machine from a table of prioritised
 * rules. recommend_now collects the facts (locale, hardware GPUs, memory, installed models) into a
 * RecommendationSnapshot, and everything after that depends on the snapshot alone.
 * pick_recommendation walks the rules from the highest priority down until one both matches and
 * finds a model. recommendation_answer then returns that choice with the snapshot it was based on
 * and a list of models to benchmark, which starts with the recommended one.
 */
#include "engine/diagnostics/recommendation.hpp"

#include "engine/model_commands/model_list.hpp"
#include "engine/router/params.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <set>

namespace brimvale::engine::diagnostics {
namespace {

using Json = nlohmann::json;

constexpr unsigned kMibShift = 20;
// need = size × 3 / 2^21: one and a half times the size in MiB.
constexpr std::uint64_t kNeedNumerator = 3;
constexpr unsigned kNeedShift = 21;
constexpr const char* kDefaultLocale = "en";
constexpr const char* kWhisperEngine = "whisper-cpp";
constexpr const char* kGigaamEngine = "gigaam";
constexpr const char* kBaseModelId = "base";
constexpr const char* kTinyModelId = "tiny";
// Below this much video memory Russian speech goes to GigaAM.
constexpr std::uint64_t kRussianLowVramBelowMb = 4096;
// The GigaAM model the low-memory rule prefers fits this budget.
constexpr std::uint64_t kRussianGigaamBudgetMb = 2048;
// A GPU with less dedicated memory than this runs Whisper on the CPU.
constexpr std::uint64_t kGpuCapableMinMb = 1024;

// The strict comparison keeps the first listed of several models of equal size; no model of the
// engine gives an empty answer.
std::optional<InstalledModel> smallest_of_engine(const std::vector<InstalledModel>& models, const std::string& engine) {
    std::optional<InstalledModel> best;
    for (const auto& model : models) {
        if (model.engine != engine) continue;
        if (!best || model.size_bytes < best->size_bytes) best = model;
    }
    return best;
}

std::optional<InstalledModel> first_of_engine(const std::vector<InstalledModel>& models, const std::string& engine) {
    const auto it = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.engine == engine; });
    if (it == models.end()) return std::nullopt;
    return *it;
}

bool has_any_gpu(const RecommendationSnapshot& s) { return s.has_discrete_gpu || s.has_integrated_gpu; }

// Folds only ASCII capitals, so the result does not depend on the C locale. It tests the prefix,
// so "RU" and "ru_RU" both count.
bool locale_is_russian(const std::string& locale) {
    std::string lower = locale;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower.size() >= 2 && lower.starts_with("ru");
}

// One row of the table. A rule applies only if `matches` holds and `choose_model` finds something;
// an empty choice passes control to the next rule. `configure` is called only with a chosen model,
// and the name and reason key are copied into the answer.
struct RecommendationRule {
    const char* name;
    // Higher values are tried first.
    int priority;
    std::function<bool(const RecommendationSnapshot&)> matches;
    std::function<std::optional<InstalledModel>(const RecommendationSnapshot&)> choose_model;
    // The configuration without its model_id.
    std::function<RecommendedConfig(const RecommendationSnapshot&, const InstalledModel&)> configure;
    const char* reason_i18n_key;
};

// The base model wins even when a smaller Whisper model is installed.
std::optional<InstalledModel> base_or_smallest_whisper(const RecommendationSnapshot& s) {
    if (auto base = find_base_model(s.installed_models)) return base;
    return smallest_of_engine(s.installed_models, kWhisperEngine);
}

// The service id of a model's engine.
std::string service_of_engine(const std::string& engine) { return engine == "larkspeech" ? "parakeet" : engine; }

const std::vector<RecommendationRule>& recommendation_rules() {
    // Built on the first call and kept for the life of the program, so pick_recommendation may
    // hold pointers to the rows. The priorities leave gaps, and no_gpu stands above the Russian
    // rule: without a GPU a Russian user gets GigaAM only if no_gpu finds no model.
    static const std::vector<RecommendationRule> RECOMMENDATION_RULES = {
        {"no_gpu", 100, [](const auto& s) { return !has_any_gpu(s); }, base_or_smallest_whisper,
         [](const auto&, const auto&) { return RecommendedConfig{kWhisperEngine, "cpu", "cpu", "auto", {}}; },
         "perf_test.reason.no_gpu"},
        {"russian_low_vram", 90,
         [](const auto& s) { return locale_is_russian(s.locale) && s.max_vram_dedicated_mb < kRussianLowVramBelowMb; },
         [](const auto& s) {
             // The largest GigaAM model that needs at most 2048 MB is preferred. If none fits, the
             // first one listed is taken whatever its size, so this rule passes only when no
             // GigaAM model is installed.
             if (auto model = largest_fitting_model(s.installed_models, kGigaamEngine, kRussianGigaamBudgetMb))
                 return model;
             return first_of_engine(s.installed_models, kGigaamEngine);
         },
         [](const auto& s, const auto&) {
             // The integrated GPU decides here: with one, the model runs through DirectML on that
             // device; without one, on the CPU, even if there is a small discrete GPU.
             const bool igpu = s.has_integrated_gpu;
             return RecommendedConfig{kGigaamEngine, igpu ? "auto" : "cpu", igpu ? "directml" : "cpu",
                                      igpu ? s.integrated_gpu_id : "auto", {}};
         },
         "perf_test.reason.russian_low_vram"},
        {"dgpu_capable", 80,
         [](const auto& s) { return s.has_discrete_gpu && s.max_vram_dedicated_mb >= kGpuCapableMinMb; },
         [](const auto& s) {
             // With 4096 MB a 1 GiB model (need 1536) fits and a 3 GiB one (need 4608) does not.
             // If nothing fits, the rule yields no model and a lower one is tried.
             return largest_fitting_model(s.installed_models, kWhisperEngine, s.max_vram_dedicated_mb);
         },
         [](const auto& s, const auto&) {
             return RecommendedConfig{kWhisperEngine, "auto", "directml", s.discrete_gpu_id, {}};
         },
         "perf_test.reason.dgpu_capable"},
        {"igpu_capable", 70,
         [](const auto& s) {
             // Excluding discrete GPUs keeps this rule from taking over when dgpu_capable matched
             // but found no fitting model; such a machine goes on to the fallback.
             return !s.has_discrete_gpu && s.has_integrated_gpu && s.max_vram_dedicated_mb >= kGpuCapableMinMb;
         },
         [](const auto& s) {
             return largest_fitting_model(s.installed_models, kWhisperEngine, s.max_vram_dedicated_mb);
         },
         [](const auto& s, const auto&) {
             return RecommendedConfig{kWhisperEngine, "auto", "directml", s.integrated_gpu_id, {}};
         },
         "perf_test.reason.igpu_capable"},
        {"fallback", 0, [](const auto&) { return true; },
         [](const auto& s) -> std::optional<InstalledModel> {
             // Matches everything, for instance a GPU with 512 MB and an English locale. Without a
             // Whisper or base model it takes the first installed one of any engine, and only an
             // empty list leaves the user without a recommendation.
             if (auto model = base_or_smallest_whisper(s)) return model;
             if (s.installed_models.empty()) return std::nullopt;
             return s.installed_models.front();
         },
         [](const auto&, const InstalledModel& model) {
             // The chosen model may belong to any engine, so the service is derived from it and
             // not fixed as in the other rules.
             return RecommendedConfig{service_of_engine(model.engine), "cpu", "cpu", "auto", {}};
         },
         "perf_test.reason.fallback"},
    };
    return RECOMMENDATION_RULES;
}

Json config_json(const RecommendedConfig& c) {
    return {{"service", c.service},
            {"whisper_accelerator", c.whisper_accelerator},
            {"ort_accelerator", c.ort_accelerator},
            {"gpu_device", c.gpu_device},
            {"model_id", c.model_id}};
}

// The installed models are represented by their count alone; the list itself is not part of the
// answer.
Json snapshot_json(const RecommendationSnapshot& s) {
    return {{"locale", s.locale},
            {"max_vram_dedicated_mb", s.max_vram_dedicated_mb},
            {"has_discrete_gpu", s.has_discrete_gpu},
            {"has_integrated_gpu", s.has_integrated_gpu},
            {"ram_mb", s.ram_mb},
            {"installed_model_count", s.installed_model_count},
            {"discrete_gpu_id", s.discrete_gpu_id},
            {"discrete_gpu_name", s.discrete_gpu_name},
            {"integrated_gpu_id", s.integrated_gpu_id},
            {"integrated_gpu_name", s.integrated_gpu_name}};
}

// The GPU list without software renderers (a CPU posing as a Vulkan device):
// the recommendation treats a machine with only those as having no GPU.
std::vector<inference::GpuDevice> hardware_gpus() {
    auto gpus = inference::enumerate_gpus();
    const auto adapters = platform::current_platform().gpu->adapters();
    // If the adapters cannot be read, software renderers cannot be told apart, and the list is
    // returned unfiltered.
    if (!adapters) return gpus;
    std::set<std::uint32_t> software;
    for (const auto& adapter : *adapters) {
        if (adapter.is_software()) software.insert(adapter.index);
    }
    // The two lists are matched by Vulkan index. A GPU without one cannot be matched and stays.
    std::erase_if(gpus, [&](const inference::GpuDevice& d) { return d.vulkan_index && software.contains(*d.vulkan_index); });
    return gpus;
}

}  // namespace

// A size of 1 GiB gives 1536. The product is capped before the shift, since a wrapped one would
// make an enormous model look small enough for any budget; the shift rounds down.
std::uint64_t model_memory_need_mb(std::uint64_t size_bytes) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t product = size_bytes > kMax / kNeedNumerator ? kMax : size_bytes * kNeedNumerator;
    return product >> kNeedShift;
}

std::optional<InstalledModel> find_base_model(const std::vector<InstalledModel>& models) {
    const auto it = std::find_if(models.begin(), models.end(), [](const auto& m) { return m.id == kBaseModelId; });
    if (it == models.end()) return std::nullopt;
    return *it;
}

std::optional<InstalledModel> largest_fitting_model(const std::vector<InstalledModel>& models,
                                                    const std::string& engine, std::uint64_t budget_mb) {
    std::optional<InstalledModel> best;
    for (const auto& model : models) {
        if (model.engine != engine || model_memory_need_mb(model.size_bytes) > budget_mb) continue;
        // With >= the last listed of several equally large models wins.
        if (!best || model.size_bytes >= best->size_bytes) best = model;
    }
    return best;
}

std::optional<Recommendation> pick_recommendation(const RecommendationSnapshot& snapshot) {
    std::vector<const RecommendationRule*> ordered;
    for (const auto& rule : recommendation_rules()) ordered.push_back(&rule);
    // Sorts pointers, so the shared table keeps its order, and rules of equal priority would be
    // tried as listed.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->priority > b->priority; });
    for (const auto* rule : ordered) {
        if (!rule->matches(snapshot)) continue;
        const auto model = rule->choose_model(snapshot);
        // Example: a Russian locale, a discrete GPU with 2048 MB and no GigaAM model.
        // russian_low_vram matches but has nothing to offer, so dgpu_capable is asked next and
        // looks for a Whisper model within 2048 MB.
        if (!model) continue;
        RecommendedConfig config = rule->configure(snapshot, *model);
        // Filled in here for every rule, so the configure functions leave the field empty.
        config.model_id = model->id;
        return Recommendation{std::move(config), rule->name, rule->reason_i18n_key};
    }
    return std::nullopt;
}

std::vector<std::string> default_bench_set(const RecommendationSnapshot& snapshot,
                                           const std::optional<Recommendation>& recommendation) {
    std::vector<std::string> set;
    // Keeps the order of insertion and drops repeats, so a recommended model that also passes the
    // budget test is listed once, at the front.
    const auto add = [&set](const std::string& id) {
        if (std::find(set.begin(), set.end(), id) == set.end()) set.push_back(id);
    };
    if (recommendation) add(recommendation->config.model_id);
    // Without a GPU there is no video memory to measure against, so a fixed budget takes its
    // place.
    const std::uint64_t budget = has_any_gpu(snapshot) ? snapshot.max_vram_dedicated_mb : kCpuBenchBudgetMb;
    for (const auto& model : snapshot.installed_models) {
        if (model.engine == kWhisperEngine && model_memory_need_mb(model.size_bytes) <= budget) add(model.id);
    }
    // These two join whenever they are installed, even if they exceed the budget.
    for (const char* id : {kTinyModelId, kBaseModelId}) {
        const bool installed = std::any_of(snapshot.installed_models.begin(), snapshot.installed_models.end(),
                                           [id](const auto& m) { return m.id == id; });
        if (installed) add(id);
    }
    return set;
}

std::vector<InstalledModel> installed_models_from(const Json& model_list) {
    std::vector<InstalledModel> models;
    if (!model_list.is_array()) return models;
    for (const auto& row : model_list) {
        if (!row.is_object()) continue;
        const auto installed = row.find("installed");
        const auto id = row.find("id");
        const auto engine = row.find("engine");
        // A row counts only with a boolean true; a missing or differently typed value is treated
        // as not installed. The tests run left to right, so the value is not read before its type
        // is known.
        if (installed == row.end() || !installed->is_boolean() || !installed->get<bool>()) continue;
        if (id == row.end() || !id->is_string() || engine == row.end() || !engine->is_string()) continue;
        const auto size = row.find("size_bytes");
        // nlohmann::json stores a non-negative number as signed or unsigned depending on how it
        // was made, so both forms are accepted. A missing, negative or fractional size becomes 0.
        const bool counted = size != row.end() && (size->is_number_unsigned() || (size->is_number_integer() &&
                                                                                  size->get<std::int64_t>() >= 0));
        models.push_back({id->get<std::string>(), engine->get<std::string>(), counted ? size->get<std::uint64_t>() : 0});
    }
    return models;
}

RecommendationSnapshot make_recommendation_snapshot(const Json& locale_param, const std::vector<inference::GpuDevice>& gpus,
                                                    std::uint64_t ram_total_bytes,
                                                    std::vector<InstalledModel> installed) {
    RecommendationSnapshot s;
    const std::string locale = locale_param.is_string() ? locale_param.get<std::string>() : kDefaultLocale;
    // Keeps the language part: "pt-BR" becomes "pt". Without a hyphen find gives npos and the
    // whole text stays.
    s.locale = locale.substr(0, locale.find('-'));
    for (const auto& gpu : gpus) {
        // The maximum over all GPUs of either kind; it stays 0 for an empty list if that is its
        // initial value.
        s.max_vram_dedicated_mb = std::max(s.max_vram_dedicated_mb, gpu.vram_dedicated_mb);
        // The first GPU of each kind supplies the id and name. This works because the flags are
        // updated only at the end of the pass; set earlier, they would keep the ids from ever
        // being filled.
        if (gpu.is_discrete && !s.has_discrete_gpu) {
            s.discrete_gpu_id = gpu.id;
            s.discrete_gpu_name = gpu.name;
        }
        if (!gpu.is_discrete && !s.has_integrated_gpu) {
            s.integrated_gpu_id = gpu.id;
            s.integrated_gpu_name = gpu.name;
        }
        s.has_discrete_gpu = s.has_discrete_gpu || gpu.is_discrete;
        s.has_integrated_gpu = s.has_integrated_gpu || !gpu.is_discrete;
    }
    s.ram_mb = ram_total_bytes >> kMibShift;
    // Has to come before the move, which leaves the list in an unspecified state.
    s.installed_model_count = installed.size();
    s.installed_models = std::move(installed);
    return s;
}

Json recommendation_answer(const RecommendationSnapshot& snapshot) {
    const auto recommendation = pick_recommendation(snapshot);
    Json rec = nullptr;
    // If no rule found a model, the recommendation stays null while the snapshot and bench set are
    // still answered.
    if (recommendation) {
        rec = {{"config", config_json(recommendation->config)},
               {"rule_name", recommendation->rule_name},
               {"reason_i18n_key", recommendation->reason_i18n_key}};
    }
    return {{"recommendation", std::move(rec)},
            {"snapshot", snapshot_json(snapshot)},
            {"default_bench_set", default_bench_set(snapshot, recommendation)}};
}

AppResult<Json> recommend_now(residency::ModelBackend& backend, const Json& params) {
    const auto given = router::optional_str(params, "locale");
    // Two levels of absence: a failed result is passed on as the error, while a parameter that was
    // not given becomes null and leads to the default locale.
    if (!given) return tl::unexpected(given.error());
    const Json locale = *given ? Json(**given) : Json(nullptr);
    const auto memory = platform::current_platform().system_facts->memory();
    // Unreadable memory counts as 0. That does not change the choice, as no rule looks at ram_mb;
    // it is only reported.
    const auto snapshot = make_recommendation_snapshot(locale, hardware_gpus(), memory ? memory->total : 0,
                                                       installed_models_from(model_commands::build_model_list(backend)));
    return recommendation_answer(snapshot);
}

}  // namespace brimvale::engine::diagnostics
