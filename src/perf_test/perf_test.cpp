/*
 * Starts a benchmark, runs it in a spawned task and puts the user's model back afterwards.
 * `run_perf_test` validates the request, marks the state as running and spawns `run_bench`, which
 * measures one axis, restores the user's model, clears the flag and then emits the outcome. The
 * models axis chooses what to load by overriding "model_size", so the overrides must be gone
 * before the user's model is loaded again. The running flag refuses a second start, and the
 * generation number tells a task whether a newer test has begun.
 */
#include "perf_test/perf_test.hpp"

#include "file_access/path_validation.hpp"
#include "headless/report.hpp"
#include "engine/router/params.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"
#include "perf_test/device_bench.hpp"
#include "settings/settings_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

namespace brimvale::perf_test {
namespace {

constexpr std::string_view kRollbackLog = "brimvale_lib::perf_test::rollback";
constexpr std::string_view kModelsLogPrefix = "[Bench/models]";
// Timed runs of each model on the models axis.
constexpr unsigned kModelRuns = 2;

// Undoes a test whose task ends without reaching its normal end (an exception
// unwinding it): the overrides go, the user's model is loaded again, and
// the running flag of its state is cleared while this test is still the
// latest, so that dictation is not refused until the next start.
class BenchRollback {
public:
    BenchRollback(runtime::BenchState& state, BenchServices services, BenchSnapshot snapshot, std::uint64_t generation)
        : state_(state), services_(std::move(services)), snapshot_(std::move(snapshot)), generation_(generation) {}
    // A copy would run the roll-back a second time.
    BenchRollback(const BenchRollback&) = delete;
    BenchRollback& operator=(const BenchRollback&) = delete;
    ~BenchRollback() {
        if (committed_) return;
        log::warn(kRollbackLog,
                  "[Bench] BenchRollback Drop without commit — restoring cache to ({}, {}, {}) and reloading '{}'",
                  snapshot_.service, snapshot_.whisper_accelerator, snapshot_.gpu_device, snapshot_.model_size);
        // Cleared here and not in the task, so that the auto-load below no longer meets the test's
        // overrides.
        settings_cache::clear_bench_overrides();
        // The reload runs in its own task, after this guard is destroyed, so it takes copies of
        // the services, snapshot and generation. Only the state is held by reference, which is why
        // it must outlive the task.
        services_.spawn([&state = state_, services = services_, snapshot = snapshot_, generation = generation_] {
            try {
                services.unload_active_model();
                services.autoload_active_model();
            } catch (...) {
                // The reload is best effort; the flag below must still clear.
            }
            // When a newer generation exists the flag belongs to that test and is left alone.
            if (state.generation() == generation) state.clear_running();
            services.emit("bv:perf_test_rolled_back",
                          Json{{"service", snapshot.service}, {"model_id", snapshot.model_size}});
        });
    }
    void commit() { committed_ = true; }

private:
    runtime::BenchState& state_;
    BenchServices services_;
    BenchSnapshot snapshot_;
    std::uint64_t generation_;
    bool committed_ = false;
};

// Called before the test task is spawned, so the values are read before the test sets its first
// override. Each key has a fallback for when it is not set.
BenchSnapshot read_snapshot() {
    return BenchSnapshot{
        settings_cache::get_str("service", kDefaultService),
        settings_cache::get_str("whisper_accelerator", "auto"),
        settings_cache::get_str("gpu_device", "auto"),
        settings_cache::get_str("model_size", ""),
    };
}

// Keeps order and duplicates and drops elements that are not strings: ["a", 3, "a"] gives "a",
// "a". A missing key or a value that is not an array gives an empty list, which `run_perf_test`
// refuses for the models axis.
std::vector<std::string> string_ids(const Json& params) {
    std::vector<std::string> ids;
    const auto it = params.find("model_ids");
    if (it == params.end() || !it->is_array()) return ids;
    for (const auto& element : *it) {
        if (element.is_string()) ids.push_back(element.get<std::string>());
    }
    return ids;
}

// An absent key and a value of another type look the same here; `check_param_types` has already
// judged the types by the time this is called.
std::optional<std::string> string_param(const Json& params, const char* key) {
    const auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

constexpr const char* kCpuLabel = "CPU";

// The device a model loaded for the models axis ran on: the axis's device,
// or the CPU when the settings asked for a GPU (or either) and the loaded
// model runs on the CPU. Accelerator and device id stay the settings' own.
BenchDevice device_used(const BenchServices& services, const BenchDevice& asked) {
    // An accelerator of "cpu" needs no check, and a service without this function cannot be asked.
    if (asked.accelerator == "cpu" || !services.active_model_on_gpu) return asked;
    const std::optional<bool> on_gpu = services.active_model_on_gpu();
    // Only a definite "not on the GPU" changes the device; an unknown answer keeps the one asked
    // for.
    if (!on_gpu || *on_gpu) return asked;
    BenchDevice used = asked;
    used.label = kCpuLabel;
    used.is_discrete = false;
    return used;
}

// Describes the device the settings ask for, before any model is loaded. The label is chosen in
// order: an accelerator of "cpu" wins, then the name of the enumerated GPU with the chosen id,
// then a generic text. With no matching GPU, an id of "auto" or "" gives "GPU (auto)" and an id of
// "7" gives "GPU 7".
BenchDevice models_axis_device(const BenchServices& services, const BenchSnapshot& snapshot) {
    BenchDevice device;
    device.accelerator = snapshot.whisper_accelerator;
    device.device_id = snapshot.gpu_device;
    const auto gpus = services.enumerate_gpus();
    const auto gpu = std::find_if(gpus.begin(), gpus.end(),
                                  [&](const engine::inference::GpuDevice& g) { return g.id == snapshot.gpu_device; });
    device.is_discrete = gpu != gpus.end() && gpu->is_discrete;
    if (snapshot.whisper_accelerator == "cpu") {
        device.label = kCpuLabel;
    } else if (gpu != gpus.end()) {
        device.label = gpu->name;
    } else if (snapshot.gpu_device == "auto" || snapshot.gpu_device.empty()) {
        device.label = "GPU (auto)";
    } else {
        device.label = "GPU " + snapshot.gpu_device;
    }
    return device;
}

// The clip the user chose, checked as the file-transcription commands check
// theirs before the test task exists: inside the allowed roots (links
// resolved), a regular file (a stat, so a pipe is never opened and a device
// never read), no larger than kMaxBenchAudioBytes. A missing file passes: the
// read reports it. Answers the canonical path, which is the one read.
AppResult<std::string> check_bench_audio_path(const std::string& path) {
    auto canonical = file_access::validate_user_path(path);
    if (!canonical) return tl::unexpected(canonical.error());
    if (auto regular = file_access::require_regular_file(*canonical, path); !regular) {
        return tl::unexpected(regular.error());
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(*canonical, ec);
    // The limit itself is allowed: 209715200 bytes pass and one more is refused. A size that
    // cannot be read passes too, as a missing file does. The message counts whole MiB, so
    // 314572800 bytes are shown as 300 MB.
    if (!ec && size > kMaxBenchAudioBytes) {
        constexpr std::uint64_t kMiB = 1024 * 1024;
        return tl::unexpected(AppError::engine(fmt::format("perf_test: audio file is too large ({} MB, limit {} MB)",
                                                           size / kMiB, kMaxBenchAudioBytes / kMiB))
                                  .with_code(ErrorCode::InvalidArgument));
    }
    return canonical->string();
}

// The order matters: with the overrides still set, the auto-load would bring back the model under
// test instead of the user's. An exception from the auto-load stops here, so `run_bench` still
// clears the flag and emits its events; one from the unload passes through to the `BenchRollback`
// guard.
void restore_user_model(const BenchServices& services) {
    settings_cache::clear_bench_overrides();
    services.unload_active_model();
    try {
        services.autoload_active_model();
    } catch (...) {
        // An abnormal end of the restoring load is not reported.
    }
}

void emit_outcome(const BenchServices& services, const BenchOutcome& outcome) {
    switch (outcome.kind) {
        case BenchOutcome::Kind::Complete: services.emit("bv:perf_test_complete", outcome.complete); break;
        case BenchOutcome::Kind::Cancelled:
            services.emit("bv:perf_test_cancelled", Json{{"partial_results", outcome.partial_results}});
            break;
        case BenchOutcome::Kind::Failed: services.emit("bv:perf_test_error", outcome.error->fields()); break;
    }
    // Follows each of the three outcomes, so a listener can wait for this one event to learn that
    // the test is over.
    services.emit("bv:perf_test_ready", Json::object());
}

// Parameters of the wrong type, refused before a run is marked.
AppResult<void> check_param_types(const Json& params) {
    for (const char* key : {"mode", "audio_path", "locale"}) {
        if (auto text = engine::router::optional_str(params, key); !text) return tl::unexpected(text.error());
    }
    if (auto ids = engine::router::optional_array(params, "model_ids"); !ids) return tl::unexpected(ids.error());
    return {};
}

}  // namespace

// The types are checked before the flag is taken, so a malformed request leaves the state
// untouched. The flag is taken before the model and audio checks, so two starts cannot both get
// past them. From then on each refusal must clear the flag before it returns, or later starts on
// this state would be refused.
AppResult<Json> run_perf_test(runtime::BenchState& state, const BenchServices& services, const Json& params) {
    if (auto typed = check_param_types(params); !typed) return tl::unexpected(typed.error());
    if (!state.try_mark_running())
        return tl::unexpected(
            AppError(AppErrorKind::Engine, AppErrorReason::BenchRunning, "perf_test bench is already running"));
    if (services.model_load_in_progress()) {
        state.clear_running();
        return tl::unexpected(AppError(AppErrorKind::Engine, AppErrorReason::ModelStillLoading,
                                       "Cannot start bench while a model is still loading"));
    }
    if (!services.audio_idle()) {
        state.clear_running();
        return tl::unexpected(AppError(AppErrorKind::Engine, AppErrorReason::AlreadyRecording,
                                       "Cannot start bench while a recording or transcription is in progress"));
    }
    BenchSnapshot snapshot = read_snapshot();
    const std::uint64_t generation = state.next_generation();
    // A cancel request left over from an earlier test must not stop this one.
    state.set_cancel(false);

    // Parameters that are not an object, such as null, count as empty: the devices axis, the
    // built-in clip and locale "en".
    const Json args = params.is_object() ? params : Json::object();
    // The text is not checked against a list: `run_bench` compares it with the models axis and
    // runs the devices axis for any other value.
    std::string mode = string_param(args, "mode").value_or(std::string(kAxisDevices));
    std::vector<std::string> model_ids = string_ids(args);
    if (mode == kAxisModels && model_ids.empty()) {
        state.clear_running();
        return tl::unexpected(AppError::engine("perf_test mode='models' requires non-empty 'model_ids' array")
                                  .with_code(ErrorCode::InvalidArgument));
    }
    std::optional<std::string> audio_path = string_param(args, "audio_path");
    if (audio_path) {
        auto checked = check_bench_audio_path(*audio_path);
        if (!checked) {
            state.clear_running();
            return tl::unexpected(checked.error());
        }
        // From here on the canonical path is used, so the file that was checked is the one named
        // to the task.
        audio_path = std::move(*checked);
    }
    std::string locale = string_param(args, "locale").value_or("en");
    // The task owns its arguments, since `params` and `services` belong to a caller that may have
    // returned. `mutable` is needed to move the captures on into `run_bench`.
    services.spawn([&state, services, snapshot = std::move(snapshot), mode = std::move(mode),
                    model_ids = std::move(model_ids), audio_path = std::move(audio_path), locale = std::move(locale),
                    generation]() mutable {
        run_bench(state, std::move(services), std::move(snapshot), std::move(mode), std::move(model_ids),
                  std::move(audio_path), std::move(locale), generation);
    });
    return Json{{"status", "started"}, {"generation", generation}};
}

// Only raises the request. The task notices it at its next check, so the test may still be running
// when this returns.
Json cancel_perf_test(runtime::BenchState& state) {
    if (!state.running()) return Json{{"status", "no_bench_running"}};
    state.set_cancel(true);
    return Json{{"status", "cancel_requested"}};
}

void run_bench(runtime::BenchState& state, BenchServices services, BenchSnapshot snapshot, std::string mode,
               std::vector<std::string> model_ids, std::optional<std::string> audio_path,
               std::string /*locale: the clip is the same for every locale*/, std::uint64_t generation) {
    // Built before any work, so that an exception from the axis or from the restore unwinds
    // through it.
    BenchRollback guard(state, services, snapshot, generation);
    BenchRun run{state, services, snapshot, generation, std::move(audio_path)};
    const BenchOutcome outcome = mode == kAxisModels ? run_models_bench(run, model_ids) : run_device_bench(run);

    // The restore comes before the flag is cleared, so a new start is refused until the user's
    // model has been dealt with. `commit` comes after it, so an exception escaping the restore
    // still triggers the roll-back.
    restore_user_model(services);
    guard.commit();
    state.clear_running();
    // Once the flag is clear a new test may start at any moment. Its listeners must not receive
    // this test's outcome as their own.
    if (state.generation() != generation) {
        log::info(kBenchLog, "[Bench] gen {} superseded after restore — discarding emit", generation);
        return;
    }
    emit_outcome(services, outcome);
}

BenchOutcome run_models_bench(BenchRun& run, const std::vector<std::string>& model_ids) {
    const BenchServices& services = run.services;
    runtime::CancelSubscription cancel = run.state.subscribe_cancel();
    auto audio = load_bench_audio(services, run.audio_path);
    if (!audio) return failed_outcome(audio.error());
    pin_clip_overrides(*audio);
    const BenchDevice asked = models_axis_device(services, run.snapshot);
    // The label the complete answer carries: the device every loaded model ran on, when they agree.
    std::optional<std::string> used_label;
    bool labels_agree = true;
    const auto axis = kAxisModels;
    const std::size_t total = model_ids.size();

    for (std::size_t i = 0; i < total; ++i) {
        const std::string& id = model_ids[i];
        if (run.stop_requested(cancel)) return run.cancelled();
        // Steers the next auto-load to this id through the in-memory override.
        settings_cache::set_setting_override("model_size", id);
        emit_bench_progress(services, axis, id, i, total, "loading", kPercentLoading);

        // Only an id whose own files are installed is loaded: the auto-load
        // would otherwise fall back to another installed model, measure it
        // under this id and store it as the user's choice.
        TimedLoad load;
        if (services.model_files_installed(id)) {
            load = reload_active_model_timed(services);
        } else {
            // Leaves nothing loaded, so the residency check below records "load_failed" for this
            // id instead of measuring the previous model under its name.
            services.unload_active_model();
        }
        if (load.ended_abnormally) {
            log::warn(kBenchLog, "[Bench/models] load task panicked for model '{}'", id);
            // No device was established for a failed load, so the record carries the one asked
            // for. The loop goes on: one bad model does not end the test.
            run.records.push_back(bench_failure_record(axis, asked, id, *audio, load.load_ms, "load_panic"));
            continue;
        }
        const auto resident = services.active_model_id();
        // Being loaded is not enough: the resident model must be this id, or another model's times
        // would be stored under it.
        if (!services.is_active_model_loaded() || resident != id) {
            log::warn(kBenchLog, "[Bench/models] model '{}' not loaded after auto_load", id);
            run.records.push_back(bench_failure_record(axis, asked, id, *audio, load.load_ms, "load_failed"));
            continue;
        }
        const BenchDevice device = device_used(services, asked);
        // One difference is enough, and the flag is not set back: labels "A", "CPU", "CPU" end as
        // disagreeing, though the last two match.
        if (used_label && *used_label != device.label) labels_agree = false;
        used_label = device.label;

        // The warm-up is not handed the subscription, so cancellation is checked just before and
        // just after it.
        if (cancel.read_and_mark_seen()) return run.cancelled();
        emit_bench_progress(services, axis, id, i, total, "warmup", kPercentWarmup);
        services.warmup_active_model();
        if (cancel.read_and_mark_seen()) return run.cancelled();
        emit_bench_progress(services, axis, id, i, total, "measuring", kPercentMeasuring);

        auto runs = measure_runs(services, cancel, *audio, id, kModelRuns, kModelsLogPrefix, "for");
        // The records of the models already finished travel with the cancelled outcome as partial
        // results.
        if (runs.kind == RunsResult::Kind::Cancelled) return run.cancelled();
        if (runs.kind == RunsResult::Kind::Failed) {
            // The model did load, so this record names the device it ran on.
            run.records.push_back(bench_failure_record(axis, device, id, *audio, load.load_ms, runs.failure_code));
            continue;
        }
        // Without a single time there is no median to report, so the model gets no record and no
        // "done" event.
        if (runs.times_ms.empty()) continue;
        std::sort(runs.times_ms.begin(), runs.times_ms.end());
        run.records.push_back(bench_success_record(axis, device, id, *audio, load.load_ms, median_ms(runs.times_ms),
                                                   text::char_count(runs.text), bench_wer(*audio, runs.text),
                                                   runs.text));
        emit_bench_progress(services, axis, id, i, total, "done", kPercentDone);
    }

    BenchOutcome outcome;
    // Complete means that the list was worked through, not that each model succeeded: failure
    // records stand among the results. With no model loaded, or with labels that disagree, the
    // device asked for is named.
    outcome.complete = Json{{"status", "complete"},
                            {"axis", axis},
                            {"results", run.records},
                            {"audio_duration_sec", finite_or_null(audio->duration_sec)},
                            {"service", run.snapshot.service},
                            {"device_label", used_label && labels_agree ? *used_label : asked.label},
                            {"device_id", asked.device_id},
                            {"accelerator", asked.accelerator}};
    return outcome;
}

}  // namespace brimvale::perf_test
