#pragma once
// The performance test: `run_perf_test` starts one test task that measures
// each item of its axis (devices, or a list of models) on a fixed clip and
// reports one record per item through `bv:perf_test_*` events; while it runs
// it steers the engine only through in-memory setting overrides, and however
// it ends it removes them and loads the user's own model again.
// Log targets `brimvale_lib::perf_test::bench` and
// `brimvale_lib::perf_test::rollback`.

#include "errors/app_error.hpp"
#include "perf_test/bench_run.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace brimvale::perf_test {

using Json = nlohmann::json;

// {status: "started", generation} once the task is spawned. Engine errors:
// "perf_test bench is already running", "Cannot start bench while a model is
// still loading", "Cannot start bench while a recording or transcription is
// in progress", "perf_test mode='models' requires non-empty 'model_ids' array",
// "perf_test: audio file is too large (<n> MB, limit <m> MB)"; Command errors:
// an `audio_path` outside the allowed roots (validate_user_path's texts) or
// naming a folder, pipe, device or socket ("Not a regular file: '<path>'").
// The test runs on `state`: a second start is refused while a test runs on
// the same state. The task measures through its own copy of `services`.
// REQUIRES: `state` outlives the task.
AppResult<Json> run_perf_test(runtime::BenchState& state, const BenchServices& services, const Json& params);

// Largest clip file `run_perf_test` reads: the whole file is held in memory.
inline constexpr std::uint64_t kMaxBenchAudioBytes = 200ull * 1024 * 1024;

// {status: "cancel_requested"} while a test runs on `state`, else
// {status: "no_bench_running"}.
Json cancel_perf_test(runtime::BenchState& state);

// The largest ".wav" (exact, lower case) of the recordings folder:
// {path, size_bytes, duration_sec}; a null path, 0 and 0.0 when there is none.
// The folder and the file come from `services`.
Json find_largest_recording(const BenchServices& services);

// The task of one test: the axis, the restore, then the outcome's events
// (unless a newer test started on `state` meanwhile). Runs in the calling
// thread. REQUIRES: `state` outlives the roll-back task it may spawn.
void run_bench(runtime::BenchState& state, BenchServices services, BenchSnapshot snapshot, std::string mode,
               std::vector<std::string> model_ids, std::optional<std::string> audio_path, std::string locale,
               std::uint64_t generation);

// The models axis.
BenchOutcome run_models_bench(BenchRun& run, const std::vector<std::string>& model_ids);

}  // namespace brimvale::perf_test
