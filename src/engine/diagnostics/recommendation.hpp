#pragma once
// `recommend_now`: a recognition configuration for this machine (service,
// accelerators, GPU and one installed model) chosen by a small table of
// prioritised rules from its GPUs, video memory, RAM, interface language and
// installed models, and the default set of models to benchmark. It only
// answers: no setting changes and no model loads.

#include "errors/app_error.hpp"
#include "engine/inference/gpu_devices.hpp"
#include "engine/residency/model_loader.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::diagnostics {

// Without a GPU, a model is benchmarked by default only when it needs at most
// this much memory.
inline constexpr std::uint64_t kCpuBenchBudgetMb = 225;

struct InstalledModel {
    std::string id;
    std::string engine;  // "whisper-cpp", "larkspeech" or "gigaam"
    std::uint64_t size_bytes = 0;
};

// The facts one recommendation is made from.
struct RecommendationSnapshot {
    std::string locale;  // the part before the first "-"
    std::uint64_t max_vram_dedicated_mb = 0;
    bool has_discrete_gpu = false;
    bool has_integrated_gpu = false;
    std::uint64_t ram_mb = 0;
    std::uint64_t installed_model_count = 0;
    std::string discrete_gpu_id;
    std::string discrete_gpu_name;
    std::string integrated_gpu_id;
    std::string integrated_gpu_name;
    std::vector<InstalledModel> installed_models;  // list order
};

struct RecommendedConfig {
    std::string service;
    std::string whisper_accelerator;
    std::string ort_accelerator;
    std::string gpu_device;
    std::string model_id;
};

struct Recommendation {
    RecommendedConfig config;
    std::string rule_name;
    std::string reason_i18n_key;
};

// Memory a model needs, in MB: one and a half times its size in MiB, rounded
// down; a product beyond 64 bits counts as the largest figure.
std::uint64_t model_memory_need_mb(std::uint64_t size_bytes);

// The installed model whose id is exactly "base" (any engine).
std::optional<InstalledModel> find_base_model(const std::vector<InstalledModel>& models);

// Among the models of `engine` that need at most `budget_mb`, the largest
// (the later of equal sizes).
std::optional<InstalledModel> largest_fitting_model(const std::vector<InstalledModel>& models,
                                                    const std::string& engine, std::uint64_t budget_mb);

// The first rule, by priority, that matches and finds a model; a matching
// rule that finds none falls through to the next. Nothing without models.
std::optional<Recommendation> pick_recommendation(const RecommendationSnapshot& snapshot);

// The recommended model, then every installed Whisper model within the video
// memory (kCpuBenchBudgetMb without a GPU), then "tiny" and "base" when
// installed; each id once.
std::vector<std::string> default_bench_set(const RecommendationSnapshot& snapshot,
                                           const std::optional<Recommendation>& recommendation);

// The rows of the model list that are installed and carry string `id` and
// `engine` members, in list order.
std::vector<InstalledModel> installed_models_from(const nlohmann::json& model_list);

// The snapshot from the command's `locale` parameter (a string, else "en"),
// the GPU list, the total memory and the installed models.
RecommendationSnapshot make_recommendation_snapshot(const nlohmann::json& locale_param,
                                                    const std::vector<inference::GpuDevice>& gpus, std::uint64_t ram_total_bytes,
                                                    std::vector<InstalledModel> installed);

// {recommendation: {config, rule_name, reason_i18n_key} or null, snapshot,
// default_bench_set}.
nlohmann::json recommendation_answer(const RecommendationSnapshot& snapshot);

// The engine command (param `locale`, optional; of another type, the
// invalid-argument error). Blocking: it lists the GPUs and scans the model
// folders (and the slots of `backend`). Software renderers of the GPU list are
// not counted as GPUs.
AppResult<nlohmann::json> recommend_now(residency::ModelBackend& backend, const nlohmann::json& params);

}  // namespace brimvale::engine::diagnostics
