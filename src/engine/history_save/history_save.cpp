#include "engine/history_save/history_save.hpp"

#include "errors/exception_text.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/history/history_add.hpp"
#include "engine/residency/model_residency.hpp"
#include "log/log.hpp"

#include <exception>
#include <memory>

namespace brimvale::engine::history_save {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::audio::transcription_pipeline";

using InsertOutcome = tl::expected<history::InsertedEntry, std::string>;

// The history row of a delivered dictation: its text, how it was recognised
// and, when the settings keep them, its audio and segments.
history::NewHistoryEntry history_row(const dictation::Dictation& dictation, const HistoryData& recognised,
                                     const std::optional<std::string>& audio_path,
                                     const delivery::DeliveryOutcome& outcome, float duration) {
    const SettingsSnapshot& config = dictation.config;
    history::NewHistoryEntry entry;
    entry.text = outcome.text;
    entry.service = dictation.service_text();
    entry.language = recognised.language;
    entry.duration_secs = static_cast<double>(duration);
    entry.model_id = recognised.model_id;
    if (audio_path && config.get_bool("history_save_audio", true)) entry.audio_path = *audio_path;
    if (recognised.segments.is_array() && !recognised.segments.empty()) {
        try {
            entry.segments = recognised.segments.dump();
        } catch (const nlohmann::json::exception&) {
            // Not serialisable (invalid UTF-8 in a segment text): stored without segments.
        }
    }
    entry.raw_text = outcome.raw_text;
    entry.llm_mode = outcome.llm_mode;
    entry.llm_provider = outcome.llm_provider;
    entry.llm_model = outcome.llm_model;
    return entry;
}

}  // namespace

std::string recognising_model_id(ModelBackend& models, service::Service service, const SettingsSnapshot& config) {
    if (service::is_local(service)) {
        if (auto loaded = loaded_model_info(models, engine_kind_for_service(service))) return loaded->id;
    }
    return config.get_str("model_size", "");
}

SaveResult save_history_entry(const HistorySave& context, const dictation::Dictation& dictation,
                              const std::optional<HistoryData>& recognised, const std::optional<std::string>& audio_path,
                              const delivery::DeliveryOutcome& outcome, float duration) {
    const SettingsSnapshot& config = dictation.config;
    if (outcome.kind != delivery::DeliveryKind::Delivered || !config.get_bool("history_enabled", true) || !recognised) {
        return SaveResult::Skipped;
    }

    // The caller waits for the insert either way: it runs here.
    std::string panic;
    try {
        const InsertOutcome result = history::insert_history_entry(context.db, history_row(dictation, *recognised, audio_path, outcome, duration));
        history::publish_history_insert(result, context.events);
        return result ? SaveResult::Stored : SaveResult::Failed;
    } catch (const std::exception& e) {
        panic = exception_text(e, kLogTarget);
    } catch (...) {
        panic = "unknown panic";
    }
    log::warn(kLogTarget, "History DB task panicked: {}", panic);
    try {
        context.events.emit("bv:history_save_failed", {{"error", panic}});
    } catch (...) {
    }
    return SaveResult::Failed;
}

}  // namespace brimvale::engine::history_save
