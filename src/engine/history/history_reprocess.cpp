/*
 * Works again on one stored entry, either handing its decoded recording to the transcription start
 * or sending its text through the LLM and storing the answer. Both commands check their parameters
 * first, then load the entry, so a bad id never reaches the database. Re-transcription only reads
 * the entry and ends once the job is accepted. Re-refinement waits for the LLM outside
 * with_history_db and enters it again only for the final update, so the entry can disappear in
 * between and the update has to check for that.
 */
#include "engine/history/history_reprocess.hpp"

#include "errors/exception_text.hpp"
#include "engine/audio/resample.hpp"
#include "engine/audio/wav_reader.hpp"
#include "engine/history/history_db.hpp"
#include "engine/history/history_entry.hpp"
#include "engine/history/history_params.hpp"
#include "engine/history/retranscription_start.hpp"
#include "service/service.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <memory>
#include <utility>

namespace brimvale::engine::history {
namespace {

using Json = nlohmann::json;

constexpr auto kApiLogTarget = "brimvale_lib::engine::history::history_api";
constexpr auto kDbLogTarget = "brimvale_lib::engine::history::history_db";
// Sample counts divided by this give seconds: 40000 samples at 16000 per second are 2.5 s.
constexpr float kRecordingSampleRate = static_cast<float>(audio::kTargetSampleRate);
constexpr auto kDefaultService = "whisper-cpp";
constexpr auto kDefaultLlmMode = "improve";
constexpr auto kDefaultLlmProvider = "ollama";

// Brings the ways a decode can fail down to one error string. A decoder's own error text passes
// through unchanged; only an exception gets the "WAV decode task failed" prefix.
tl::expected<std::vector<float>, std::string> decode_recording(const WavDecoder& decode,
                                                               audio::ResamplerCache& resamplers,
                                                               std::span<const std::uint8_t> bytes) {
    try {
        return decode ? decode(bytes) : audio::decode_wav_bytes(resamplers, bytes);
    } catch (const std::exception& e) {
        return tl::unexpected(fmt::format("WAV decode task failed: {}", exception_text(e, kApiLogTarget)));
    } catch (...) {
        // A thrown value that is not a std::exception carries no text to read, so fixed words
        // stand in for it.
        return tl::unexpected(fmt::format("WAV decode task failed: {}", "unknown panic"));
    }
}

}  // namespace

// The recording is read and decoded in full before start_retranscription is asked, so a busy
// refusal arrives only after that work is done.
AppResult<Json> retranscribe_from_history(const HistoryReprocessing& context, const Json& params,
                                          const WavDecoder& decode) {
    const auto id = required_id(params);
    if (!id) return tl::unexpected(id.error());
    auto entry = get_history_entry(context.db, *id);
    if (!entry) return tl::unexpected(AppError::engine(std::move(entry.error())));
    auto bytes = read_entry_audio(*entry);
    if (!bytes) return tl::unexpected(bytes.error());
    auto samples = decode_recording(decode, context.resamplers, *bytes);
    if (!samples) return tl::unexpected(AppError::engine(std::move(samples.error())));

    // Taken before the samples are moved into the job below; afterwards the vector no longer holds
    // them.
    const float duration = static_cast<float>(samples->size()) / kRecordingSampleRate;
    log::info(kApiLogTarget, "Re-transcribing from history id={}: {:.1f}s audio", *id, duration);
    // The samples are moved, not copied, into a shared read-only vector, so the job can keep them
    // after this call returns.
    RetranscriptionJob job{std::make_shared<const std::vector<float>>(std::move(*samples)),
                           service::parse(settings_cache::get_str("service", kDefaultService)), duration};
    if (auto started = context.start_retranscription(std::move(job)); !started) return tl::unexpected(started.error());
    // JSON has no number for infinity or NaN, so such a duration would go out as null. An empty
    // recording gives 0 and stays a number.
    return Json{{"status", "retranscribing"},
                {"duration_secs", std::isfinite(duration) ? Json(duration) : Json(nullptr)}};
}

AppResult<Json> rerefine_from_history(const HistoryReprocessing& context, const Json& params) {
    const auto id = required_id(params);
    if (!id) return tl::unexpected(id.error());
    const auto mode_param = optional_str(params, "mode");
    if (!mode_param) return tl::unexpected(mode_param.error());
    auto entry = get_history_entry(context.db, *id);
    if (!entry) return tl::unexpected(AppError::engine(std::move(entry.error())));

    // Starting from raw_text keeps repeated runs from refining an already refined text. With
    // raw_text "um hello" and text "Hello.", the source is "um hello"; with a raw_text of spaces
    // only, it is "Hello.".
    const bool raw_usable = entry->raw_text && !text::trim(*entry->raw_text).empty();
    const std::string source = raw_usable ? *entry->raw_text : entry->text;
    // Checked after the fallback, so this refuses only an entry whose raw_text and text are both
    // blank, and does so before any LLM call.
    if (text::trim(source).empty()) {
        return tl::unexpected(AppError::command("Entry has no text to re-process"));
    }
    const std::string mode = mode_param->value_or(settings_cache::get_str("llm_mode", kDefaultLlmMode));

    const PostprocessWithMode& postprocess = context.postprocess_with_mode;
    // Calling an empty std::function would throw, so a missing post-processor becomes an ordinary
    // error here. The two true arguments allow retries and record token use.
    auto refined =
        postprocess
            ? postprocess(source, mode, true, true)
            : AppResult<std::string>(tl::unexpected(
                  AppError::engine("LLM post-processing is not part of this build").with_code(ErrorCode::Unsupported)));
    if (!refined) return tl::unexpected(refined.error());

    const std::string provider = settings_cache::get_str("llm_provider", kDefaultLlmProvider);
    const std::string model = settings_cache::get_str("llm_model", "");
    auto stored = with_history_db(context.db, [&](Connection& db) -> tl::expected<void, std::string> {
        // COALESCE fills raw_text only while it is NULL, so a second re-refinement replaces text
        // but leaves the first source in place.
        auto updated = run_statement(db,
                                     "UPDATE transcriptions SET text = ?2, raw_text = COALESCE(raw_text, ?3), "
                                     "llm_mode = ?4, llm_provider = ?5, llm_model = ?6 WHERE id = ?1",
                                     *id, *refined, source, mode, provider, model);
        if (!updated) return tl::unexpected(fmt::format("Failed to re-refine text for id={}: {}", *id, updated.error()));
        // An UPDATE that matches no row still succeeds in SQLite. The change count is what shows
        // that the entry was deleted while the LLM worked.
        if (db.changes() == 0) return tl::unexpected(fmt::format("Entry not found (id={})", *id));
        return {};
    });
    if (!stored) return tl::unexpected(AppError::engine(std::move(stored.error())));
    // Only the length is logged, not the dictated text.
    log::info(kDbLogTarget, "History: re-refined text for id={} ({} chars)", *id, text::char_count(*refined));
    return Json{{"id", *id},          {"text", *refined},        {"raw_text", source},
                {"llm_mode", mode},   {"llm_provider", provider}, {"llm_model", model}};
}

}  // namespace brimvale::engine::history
