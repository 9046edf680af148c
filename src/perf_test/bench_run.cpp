/*
 * Supplies the steps of a running benchmark that do not depend on what is being compared: stop
 * checks, outcomes, the timed model load and the timed runs. An axis reloads the model, then calls
 * measure_runs, which pins the clip's settings and transcribes the clip repeatedly, reading the
 * cancel flag before each run. Failures come back as values in the result, and the axis decides
 * whether they end the test or only one record.
 */
#include "perf_test/bench_run.hpp"

#include "service/service.hpp"
#include "text/unicode_text.hpp"
#include "headless/report.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"

#include <algorithm>
#include <exception>

namespace brimvale::perf_test {

bool BenchRun::stop_requested(runtime::CancelSubscription& cancel) const {
    // A newer generation means another test has taken over, so this one stops whatever the flag
    // says. In that case the subscription is not marked as seen.
    if (state.generation() != generation) return true;
    return cancel.read_and_mark_seen();
}

BenchOutcome BenchRun::cancelled() const {
    BenchOutcome outcome;
    outcome.kind = BenchOutcome::Kind::Cancelled;
    // Records finished before the stop are handed over, so a cancelled test still reports them.
    outcome.partial_results = records;
    return outcome;
}

BenchOutcome failed_outcome(AppError error) {
    BenchOutcome outcome;
    outcome.kind = BenchOutcome::Kind::Failed;
    outcome.error = std::move(error);
    return outcome;
}

void pin_clip_overrides(const BenchAudio& audio) {
    if (audio.language) {
        settings_cache::set_setting_override("language", *audio.language);
        settings_cache::set_setting_override("transcribe_language", *audio.language);
    }
    // Set even when the clip has no language, so that the user's own word list does not influence
    // the recognised text.
    settings_cache::set_setting_override("custom_words", "");
}

TimedLoad reload_active_model_timed(const BenchServices& services) {
    // Unloading happens before the clock starts, so load_ms covers the load alone.
    services.unload_active_model();
    TimedLoad load;
    const auto start = services.now();
    try {
        services.autoload_active_model();
    } catch (const std::exception&) {
        // An exception becomes a flag and the elapsed time is still recorded. A normal return does
        // not prove that a model is loaded; the caller has to ask separately.
        load.ended_abnormally = true;
    } catch (...) {
        load.ended_abnormally = true;
    }
    load.load_ms = headless::elapsed_ms(start, services.now());
    return load;
}

RunsResult measure_runs(const BenchServices& services, runtime::CancelSubscription& cancel, const BenchAudio& audio,
                        const std::string& label, unsigned runs, std::string_view log_prefix,
                        std::string_view failed_word) {
    RunsResult result;
    const service::Service service = service::parse(settings_cache::get_str("service", kDefaultService));
    for (unsigned run = 1; run <= runs; ++run) {
        if (cancel.read_and_mark_seen()) {
            // The check sits between runs, so a transcription already under way is finished first.
            result.kind = RunsResult::Kind::Cancelled;
            return result;
        }
        pin_clip_overrides(audio);
        // Recognition reads its settings from one snapshot, taken after the
        // overrides are in place.
        const SettingsSnapshot config = SettingsSnapshot::current();
        const auto start = services.now();
        auto recognised = services.transcribe(service, audio.samples, config);
        if (!recognised) {
            const std::string error = recognised.error().display();
            log::warn(kBenchLog, "{} transcribe failed {} '{}': {}", log_prefix, failed_word, label, error);
            result.kind = RunsResult::Kind::Failed;
            result.failure_code = classify_run_error(error);
            // One failed run ends the whole measurement; later runs are not tried.
            return result;
        }
        const std::uint64_t ms = headless::elapsed_ms(start, services.now());
        result.times_ms.push_back(ms);
        result.text = recognised->text;
        log::info(kBenchLog, "{} {} run {}: {} ms ({} chars) lang={} text={}", log_prefix, label, run, ms,
                  text::char_count(result.text), settings_cache::get_str("language", "?"),
                  text::first_chars_lossy(result.text, kLoggedTextChars));
    }
    return result;
}

}  // namespace brimvale::perf_test
