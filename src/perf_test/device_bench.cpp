/*
 * Benchmarks one model on each GPU and then on the CPU, collecting a record per device.
 * run_device_bench loads the clip, lists the devices and sends each one through DeviceAxis. With
 * the whisper.cpp service, GPUs are measured in a child process that prints a JSON report, while
 * the CPU is measured in this process; with other services every device is measured here. A device
 * that fails becomes a failure record and the loop goes on, whereas a cancel or a newer test ends
 * it with the records gathered so far.
 */
#include "perf_test/device_bench.hpp"

#include "service/service.hpp"
#include "text/unicode_text.hpp"
#include "headless/headless_args.hpp"
#include "log/log.hpp"
#include "perf_test/bench_clip.hpp"
#include "settings/settings_cache.hpp"

#include <algorithm>
#include <filesystem>

namespace brimvale::perf_test {
namespace {

namespace fs = std::filesystem;
namespace ut = text;

constexpr std::string_view kLogPrefix = "[Bench]";
// Text, not a number, because it goes straight onto the child's command line.
constexpr const char* kChildRuns = "2";
constexpr unsigned kCpuRuns = 1;
constexpr unsigned kGpuRuns = 2;

// Inputs prepared once for every child.
struct ChildInputs {
    // Either path may be empty. The GPUs then get a failure record each, while the CPU, which
    // needs neither path, is still measured.
    std::optional<fs::path> model_file;
    std::optional<fs::path> clip;
    std::string language;
};

std::uint64_t unsigned_field(const Json& report, const char* key) {
    // Anything but a non-negative integer reads as 0: a missing key, a string, -5 or 12.5. A
    // damaged timing therefore does not throw away the rest of the report.
    const auto it = report.find(key);
    if (it == report.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

// The lossy UTF-8 form of the child's bytes.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const auto& ch : ut::decode(bytes)) {
        // The JSON parser rejects invalid UTF-8, so a stray byte in the child's output would
        // otherwise make the whole report unreadable.
        if (ch.valid) {
            out.append(bytes.substr(ch.offset, ch.length));
        } else {
            ut::append_utf8(out, 0xFFFD);
        }
    }
    return out;
}

// The setting for this engine names its GPU backend "directml"; names other than "gpu" pass
// through unchanged.
std::string ort_accelerator_for(const std::string& accelerator) {
    if (accelerator == "cpu") return "cpu";
    if (accelerator == "gpu") return "directml";
    return accelerator;
}

// Measures one device at a time and appends to the run's records. It holds only references, so the
// run, the subscription and the audio must outlive it. Both public methods answer nothing to
// continue with the next device, even after a failure, and an outcome only when the test must
// stop.
class DeviceAxis {
public:
    DeviceAxis(BenchRun& run, runtime::CancelSubscription& cancel, const BenchAudio& audio)
        : run_(run), services_(run.services), cancel_(cancel), audio_(audio) {}

    // Nothing when the device was measured (or failed); Cancelled to stop.
    std::optional<BenchOutcome> in_process(const BenchDevice& device, std::size_t i, std::size_t n);
    std::optional<BenchOutcome> child(const BenchDevice& device, std::size_t i, std::size_t n,
                                      const ChildInputs& inputs);

private:
    void progress(const BenchDevice& device, std::size_t i, std::size_t n, std::string_view stage,
                  std::uint64_t percent) {
        emit_bench_progress(services_, kAxisDevices, device.label, i, n, stage, percent);
    }
    void fail(const BenchDevice& device, std::uint64_t load_ms, std::string_view code) {
        run_.records.push_back(
            bench_failure_record(kAxisDevices, device, run_.snapshot.model_size, audio_, load_ms, code));
    }
    // A child's record, always followed by "done".
    void child_failed(const BenchDevice& device, std::size_t i, std::size_t n, std::string_view code) {
        // No load time is known for a child that failed, so 0 is recorded.
        fail(device, 0, code);
        progress(device, i, n, "done", kPercentDone);
    }

    BenchRun& run_;
    const BenchServices& services_;
    runtime::CancelSubscription& cancel_;
    const BenchAudio& audio_;
};

std::optional<BenchOutcome> DeviceAxis::in_process(const BenchDevice& device, std::size_t i, std::size_t n) {
    // The reload takes no device argument, so the choice of device travels through these overrides
    // and they must be in place before it starts.
    settings_cache::set_setting_override("gpu_device", device.device_id);
    settings_cache::set_setting_override("whisper_accelerator", device.accelerator);
    settings_cache::set_setting_override("ort_accelerator", ort_accelerator_for(device.accelerator));
    progress(device, i, n, "loading", kPercentLoading);
    const TimedLoad load = reload_active_model_timed(services_);
    if (load.ended_abnormally) {
        log::warn(kBenchLog, "[Bench] load task panicked on device '{}'", device.label);
        fail(device, load.load_ms, "load_panic");
        return std::nullopt;
    }
    // The load can return without an exception and still leave no model in place, so this is
    // checked apart from load_panic.
    if (!services_.is_active_model_loaded()) {
        log::warn(kBenchLog, "[Bench] model not loaded after auto_load on '{}'", device.label);
        fail(device, load.load_ms, "load_failed");
        return std::nullopt;
    }
    // The load blocks and cannot be interrupted from here, so a cancel made during it is picked up
    // now, before more work starts.
    if (cancel_.read_and_mark_seen()) return run_.cancelled();
    // The CPU skips the warm-up and is timed once; a GPU is warmed up outside the timing and then
    // timed twice.
    const bool on_cpu = device.accelerator == "cpu";
    if (!on_cpu) {
        progress(device, i, n, "warmup", kPercentWarmup);
        services_.warmup_active_model();
        if (cancel_.read_and_mark_seen()) return run_.cancelled();
    }
    progress(device, i, n, "measuring", kPercentMeasuring);
    auto runs = measure_runs(services_, cancel_, audio_, device.label, on_cpu ? kCpuRuns : kGpuRuns, kLogPrefix, "on");
    if (runs.kind == RunsResult::Kind::Cancelled) return run_.cancelled();
    if (runs.kind == RunsResult::Kind::Failed) {
        // The load itself succeeded, so its real duration is kept in the failure record.
        fail(device, load.load_ms, runs.failure_code);
        return std::nullopt;
    }
    // With no times there is nothing to report, so no record is added instead of one claiming 0
    // ms.
    if (runs.times_ms.empty()) return std::nullopt;
    // Times arrive in run order, but median_ms needs them ascending. Runs of 430 and 410 ms become
    // 410, 430 and give 420.
    std::sort(runs.times_ms.begin(), runs.times_ms.end());
    run_.records.push_back(bench_success_record(kAxisDevices, device, run_.snapshot.model_size, audio_, load.load_ms,
                                                median_ms(runs.times_ms), ut::char_count(runs.text),
                                                bench_wer(audio_, runs.text), runs.text));
    progress(device, i, n, "done", kPercentDone);
    return std::nullopt;
}

// Checks what the child needs, runs it, then turns its report into a record. Each missing
// prerequisite has its own verdict, and every failure also sends "done", so progress for this
// device is always closed unless the test is cancelled.
std::optional<BenchOutcome> DeviceAxis::child(const BenchDevice& device, std::size_t i, std::size_t n,
                                              const ChildInputs& inputs) {
    progress(device, i, n, "loading", kPercentLoading);
    if (!inputs.model_file) {
        child_failed(device, i, n, "model_missing");
        return std::nullopt;
    }
    if (!inputs.clip) {
        child_failed(device, i, n, "temp_wav_failed");
        return std::nullopt;
    }
    // The GPU is looked up again by id because BenchDevice carries no Vulkan index. A GPU no
    // longer listed and one without an index both end as no_vulkan_index.
    const auto gpus = services_.enumerate_gpus();
    const auto gpu = std::find_if(gpus.begin(), gpus.end(),
                                  [&](const engine::inference::GpuDevice& g) { return g.id == device.device_id; });
    if (gpu == gpus.end() || !gpu->vulkan_index) {
        child_failed(device, i, n, "no_vulkan_index");
        return std::nullopt;
    }
    const std::uint32_t vulkan_index = *gpu->vulkan_index;
    // Resolved here for this particular GPU and passed on as an argument, so the child is told the
    // value explicitly.
    const bool flash = services_.resolve_whisper_flash_attn(vulkan_index);
    const auto exe = services_.executable_path();
    if (!exe) {
        child_failed(device, i, n, "no_exe");
        return std::nullopt;
    }
    progress(device, i, n, "measuring", kPercentMeasuring);

    platform::CapturedRunLimits limits;
    limits.capture_stdout = true;
    limits.keep_stdout_bytes = kChildOutputKeepBytes;
    limits.discard_stderr = true;
    limits.time_limit = services_.child_timeout;
    // The wait for the child can last until the time limit. Handing over the cancel descriptor
    // lets a cancel end it early, which comes back as Aborted below.
    limits.abort_fd = cancel_.fd();
    auto ran = services_.run_child(
        exe->string(),
        bench_child_arguments(vulkan_index, inputs.model_file->string(), inputs.clip->string(), inputs.language, flash),
        limits);
    if (!ran) {
        switch (ran.error().kind) {
            case platform::CapturedRunFailure::StartFailed:
                log::warn(kBenchLog, "[Bench] spawn child failed for '{}': {}", device.label, ran.error().system_error);
                child_failed(device, i, n, "spawn_failed");
                return std::nullopt;
            case platform::CapturedRunFailure::TimedOut:
                log::warn(kBenchLog, "[Bench] child bench timed out for '{}'", device.label);
                child_failed(device, i, n, "timeout");
                return std::nullopt;
            // The one failure kind that stops the whole axis; the others cost only this device.
            case platform::CapturedRunFailure::Aborted: return run_.cancelled();
            case platform::CapturedRunFailure::WaitFailed:
                log::warn(kBenchLog, "[Bench] child wait failed for '{}': {}", device.label, ran.error().system_error);
                child_failed(device, i, n, "child_error");
                return std::nullopt;
        }
    }
    // A stop may arrive just as the child finishes. Its result is then dropped, and only earlier
    // records are returned.
    if (run_.stop_requested(cancel_)) return run_.cancelled();

    const ChildReport report = read_child_report(ran->stdout_bytes);
    if (!report.parse_error.empty()) {
        log::warn(kBenchLog, "[Bench] child bad output for '{}': {}", device.label, report.parse_error);
        child_failed(device, i, n, "bad_output");
        return std::nullopt;
    }
    if (!report.ok) {
        log::warn(kBenchLog, "[Bench] child failed for '{}': {}", device.label, report.error);
        // The child's message goes through the same classification as an in-process error, so both
        // paths use the same verdicts. The fallback text "child_failed" matches no memory word and
        // becomes transcribe_failed.
        child_failed(device, i, n, classify_run_error(report.error));
        return std::nullopt;
    }
    log::info(kBenchLog, "[Bench] {} (child vulkan:{}, flash={}): {} ms ({} chars)", device.label, vulkan_index, flash,
              report.median_ms, report.chars);
    // The error rate is computed here because the child is never given the reference text.
    run_.records.push_back(bench_success_record(kAxisDevices, device, run_.snapshot.model_size, audio_, report.load_ms,
                                                report.median_ms, report.chars, bench_wer(audio_, report.text),
                                                report.text));
    progress(device, i, n, "done", kPercentDone);
    return std::nullopt;
}

}  // namespace

// Takes the first line that starts with an opening brace after trimming, so log lines printed
// before the report are skipped. For the output "loading", then {"ok":true,"median_ms":420}, the
// result is ok with a median of 420 and a load_ms of 0, as that key is absent.
ChildReport read_child_report(std::string_view output) {
    // The line views below point into this string, so it has to live until parsing is done.
    const std::string text = lossy_utf8(output);
    std::string_view line;
    std::size_t start = 0;
    // When the last line has no newline, end is the text's size and start moves one past it, which
    // ends the loop. Empty output gives one empty candidate and then stops.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view candidate(text.data() + start, end - start);
        if (!candidate.empty() && candidate.back() == '\r') candidate.remove_suffix(1);
        candidate = ut::trim(candidate);
        if (candidate.starts_with('{')) {
            line = candidate;
            break;
        }
        start = end + 1;
    }

    ChildReport report;
    Json parsed;
    try {
        // If no line qualified, the view is empty and parsing it throws, so silent output is
        // reported as a parse error, not as a failed run.
        parsed = Json::parse(line);
    } catch (const Json::parse_error& e) {
        report.parse_error = e.what();
        return report;
    }
    // Only a literal true counts as success. A missing key compares as null, and neither 1 nor
    // "true" equals the boolean.
    if (parsed.is_object() && parsed.value("ok", Json()) == Json(true)) {
        report.ok = true;
        report.load_ms = unsigned_field(parsed, "load_ms");
        report.median_ms = unsigned_field(parsed, "median_ms");
        report.chars = unsigned_field(parsed, "chars");
        const auto text_it = parsed.find("text");
        if (text_it != parsed.end() && text_it->is_string()) report.text = text_it->get<std::string>();
        return report;
    }
    // Stands in when the report is valid JSON but has no error string.
    report.error = "child_failed";
    if (parsed.is_object()) {
        const auto error_it = parsed.find("error");
        if (error_it != parsed.end() && error_it->is_string()) report.error = error_it->get<std::string>();
    }
    return report;
}

std::vector<std::string> bench_child_arguments(std::uint32_t vulkan_index, const std::string& model_path,
                                               const std::string& clip_path, const std::string& language,
                                               bool flash_attn) {
    // Flags and values alternate as separate arguments, so a path with spaces stays in one piece.
    // Index 1 produces "vulkan:1".
    return {headless::kBenchDeviceFlag, "vulkan:" + std::to_string(vulkan_index),
            "--model-path",             model_path,
            "--audio",                  clip_path,
            "--runs",                   kChildRuns,
            "--lang",                   language,
            "--flash-attn",             flash_attn ? "on" : "off"};
}

BenchOutcome run_device_bench(BenchRun& run) {
    const BenchServices& services = run.services;
    runtime::CancelSubscription cancel = run.state.subscribe_cancel();
    auto audio = load_bench_audio(services, run.audio_path);
    // The only way this axis answers Failed; later problems end up in the records.
    if (!audio) return failed_outcome(audio.error());
    pin_clip_overrides(*audio);

    std::vector<BenchDevice> devices;
    for (const auto& gpu : services.enumerate_gpus()) devices.push_back({gpu.name, "gpu", gpu.id, gpu.is_discrete});
    // The CPU is always added, last, so the list is never empty even on a machine without a GPU.
    devices.push_back({"CPU", "cpu", "auto", false});

    const service::Service service = service::parse(settings_cache::get_str("service", kDefaultService));
    // Child mode needs both the whisper.cpp service and at least one GPU; otherwise no model path
    // is resolved and no temporary clip is written.
    const bool child_mode = service == service::Service::WhisperCpp && std::any_of(devices.begin(), devices.end(), [](const auto& d) {
                                return d.accelerator != "cpu";
                            });
    ChildInputs inputs;
    if (child_mode) {
        inputs.model_file = services.resolve_whisper_model_path(run.snapshot.model_size);
        inputs.language = audio->language.value_or("auto");
        // Written once and shared by all children. If writing fails, clip stays empty and each GPU
        // is recorded as temp_wav_failed, or as model_missing when the model file is absent too.
        auto written = write_bench_clip(services.temp_dir(), run.generation, *audio->samples);
        if (written) {
            inputs.clip = *written;
        } else {
            log::warn(kBenchLog, "[Bench] temp WAV for child bench failed: {}", written.error());
        }
    }

    // The clip goes however the axis ends, an unwinding exception included.
    struct RemoveClip {
        // Refers to inputs.clip, so the guard must be declared after inputs; destruction in
        // reverse order then leaves the path valid while the file is removed.
        const std::optional<fs::path>& path;
        ~RemoveClip() {
            // The error_code overload reports a failed removal without throwing, which matters in
            // a destructor that may run during unwinding.
            std::error_code ignored;
            if (path) fs::remove(*path, ignored);
        }
    } remove_clip{inputs.clip};

    DeviceAxis axis(run, cancel, *audio);
    std::optional<BenchOutcome> stopped;
    const std::size_t n = devices.size();
    for (std::size_t i = 0; i < n && !stopped; ++i) {
        // Unlike the flag checks inside in_process, this one also notices a newer generation, so
        // an outdated test stops before its next device.
        if (run.stop_requested(cancel)) {
            stopped = run.cancelled();
            break;
        }
        const bool use_child = child_mode && devices[i].accelerator != "cpu";
        stopped = use_child ? axis.child(devices[i], i, n, inputs) : axis.in_process(devices[i], i, n);
    }
    if (stopped) return *stopped;

    BenchOutcome outcome;
    // "complete" means that the device loop was not stopped; results may hold failure records,
    // even for every device.
    outcome.complete = Json{{"status", "complete"},
                            {"axis", kAxisDevices},
                            {"results", run.records},
                            {"audio_duration_sec", finite_or_null(audio->duration_sec)},
                            {"model_id", run.snapshot.model_size},
                            {"service", run.snapshot.service}};
    return outcome;
}

}  // namespace brimvale::perf_test
