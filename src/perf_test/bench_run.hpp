#pragma once
// One performance test while it runs: the state `run_bench` hands to its
// axis, the outcome an axis answers, and the measuring steps both axes share
// (the timed model load, the timed runs, the stop and cancel checks).
// Log target `brimvale_lib::perf_test::bench`.

#include "errors/app_error.hpp"
#include "runtime/bench_state.hpp"
#include "perf_test/bench_records.hpp"
#include "perf_test/bench_services.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::perf_test {

inline constexpr std::string_view kBenchLog = "brimvale_lib::perf_test::bench";
inline constexpr const char* kDefaultService = "whisper-cpp";

// The settings read once when the test starts.
struct BenchSnapshot {
    std::string service;
    std::string whisper_accelerator;
    std::string gpu_device;
    std::string model_size;
};

struct BenchOutcome {
    enum class Kind { Complete, Cancelled, Failed };
    Kind kind = Kind::Complete;
    Json complete;                  // Complete
    Json partial_results;           // Cancelled
    std::optional<AppError> error;  // Failed
};

struct BenchRun {
    // The state the test was marked running on. REQUIRES: it outlives the run.
    runtime::BenchState& state;
    BenchServices services;
    BenchSnapshot snapshot;
    std::uint64_t generation = 0;
    std::optional<std::string> audio_path;
    Json records = Json::array();

    // The stop check: the generation of `state` moved on, or its cancel flag holds true.
    bool stop_requested(runtime::CancelSubscription& cancel) const;
    BenchOutcome cancelled() const;
};

BenchOutcome failed_outcome(AppError error);

// The clip's language on `language` and `transcribe_language` (when it has
// one; recognition reads the second) and an empty `custom_words`.
void pin_clip_overrides(const BenchAudio& audio);

// Unloads the active model and loads it again through the auto-load, timed.
struct TimedLoad {
    bool ended_abnormally = false;
    std::uint64_t load_ms = 0;
};
TimedLoad reload_active_model_timed(const BenchServices& services);

// The timed runs of one measurement.
struct RunsResult {
    enum class Kind { Measured, Failed, Cancelled };
    Kind kind = Kind::Measured;
    std::vector<std::uint64_t> times_ms;  // in run order
    std::string text;                     // of the last run
    std::string failure_code;             // Failed
};
// `log_prefix` is "[Bench/models]" or "[Bench]"; `failed_word` is how the
// failure line names the item ("for" or "on").
RunsResult measure_runs(const BenchServices& services, runtime::CancelSubscription& cancel, const BenchAudio& audio,
                        const std::string& label, unsigned runs, std::string_view log_prefix,
                        std::string_view failed_word);

}  // namespace brimvale::perf_test
