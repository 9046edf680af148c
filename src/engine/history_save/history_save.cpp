#include "engine/history_save/history_save.hpp"

#include "errors/exception_text.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/history/history_add.hpp"
#include "engine/residency/model_residency.hpp"
#include "log/log.hpp"
#include "runtime/async_runtime.hpp"

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace brimvale::engine::history_save {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::audio::transcription_pipeline";

using InsertOutcome = tl::expected<history::InsertedEntry, std::string>;
using namespace std::chrono_literals;

// Between two tries of an entry whose database another program holds
// locked; each try itself waits out SQLite's busy time-out (5 s) first.
constexpr auto kLockedRetryPause = 1s;
// How long an entry is kept for a locked database before it counts as lost.
constexpr auto kLockedKeepFor = 10min;

// A dictation's row kept while another connection holds the database locked.
struct KeptEntry {
    std::uint64_t serial;
    history::HistoryDb* db;
    Events* events;
    history::NewHistoryEntry entry;
    history::TimePoint stamped;  // when the dictation was saved: the row's timestamp
    std::chrono::steady_clock::time_point give_up_at;
};

// The kept entries of the process, oldest first, and whether a retry is
// already scheduled. `g_flushing` lets one writer at a time take them, so
// their order is kept.
std::mutex g_kept_mutex;
std::deque<KeptEntry> g_kept;
bool g_retry_scheduled = false;
std::uint64_t g_next_serial = 0;
std::mutex g_flushing;

// The system clock's zone, read at the instant the dictation was saved.
history::LocalClock clock_at(history::TimePoint instant) {
    return history::LocalClock{.now = [instant] { return instant; },
                               .utc_offset = history::system_local_clock().utc_offset};
}

void schedule_retry();

// Writes the kept entries in order until one finds the database still
// locked (then a retry is scheduled) or none is left. Answers whether the
// entry numbered `watched` (when given) ended stored, failed, or is still kept.
SaveResult write_kept(std::optional<std::uint64_t> watched = std::nullopt) {
    std::lock_guard flushing(g_flushing);
    // Until it is taken from the queue, the watched entry is kept.
    SaveResult watched_result = SaveResult::Kept;
    for (;;) {
        KeptEntry next{};
        {
            std::lock_guard lock(g_kept_mutex);
            if (g_kept.empty()) return watched_result;
            next = g_kept.front();
        }
        const bool is_watched = watched == next.serial;
        auto stored = history::insert_history_entry_coded(*next.db, next.entry, clock_at(next.stamped));
        if (!stored && stored.error().busy && std::chrono::steady_clock::now() < next.give_up_at) {
            if (is_watched) {
                log::warn(kLogTarget, "History database is locked by another program; the entry is kept and written "
                                      "once the lock goes");
            }
            schedule_retry();
            return watched_result;
        }
        {
            std::lock_guard lock(g_kept_mutex);
            g_kept.pop_front();
        }
        const InsertOutcome outcome =
            stored ? InsertOutcome(std::move(*stored)) : InsertOutcome(tl::unexpected(stored.error().message));
        history::publish_history_insert(outcome, *next.events);
        if (is_watched) watched_result = outcome ? SaveResult::Stored : SaveResult::Failed;
    }
}

void schedule_retry() {
    {
        std::lock_guard lock(g_kept_mutex);
        if (g_retry_scheduled) return;
        g_retry_scheduled = true;
    }
    runtime::call_at(std::chrono::steady_clock::now() + kLockedRetryPause, [] {
        runtime::spawn_blocking([] {
            {
                std::lock_guard lock(g_kept_mutex);
                g_retry_scheduled = false;
            }
            try {
                (void)write_kept();
            } catch (const std::exception& e) {
                log::warn(kLogTarget, "History DB task panicked: {}", e.what());
            }
        });
    });
}

// The history row of a delivered dictation: its text, how it was recognised
// and, when the settings keep them, its audio and segments.
history::NewHistoryEntry history_row(const dictation_value::Dictation& dictation, const HistoryData& recognised,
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

std::string recognising_model_id(residency::ModelBackend& models, service::Service service, const SettingsSnapshot& config) {
    if (service::is_local(service)) {
        if (auto loaded = loaded_model_info(models, inference::engine_kind_for_service(service))) return loaded->id;
    }
    return config.get_str("model_size", "");
}

SaveResult save_history_entry(const HistorySave& context, const dictation_value::Dictation& dictation,
                              const std::optional<HistoryData>& recognised, const std::optional<std::string>& audio_path,
                              const delivery::DeliveryOutcome& outcome, float duration) {
    const SettingsSnapshot& config = dictation.config;
    if (outcome.kind != delivery::DeliveryKind::Delivered || !config.get_bool("history_enabled", true) || !recognised) {
        return SaveResult::Skipped;
    }

    // The caller waits for the insert either way: it runs here.
    std::string panic;
    try {
        // Entries kept for a locked database go first, so rows keep their order.
        KeptEntry kept{0, &context.db, &context.events,
                       history_row(dictation, *recognised, audio_path, outcome, duration),
                       history::system_local_clock().now(), std::chrono::steady_clock::now() + kLockedKeepFor};
        std::uint64_t serial = 0;
        {
            std::lock_guard lock(g_kept_mutex);
            serial = kept.serial = g_next_serial++;
            g_kept.push_back(std::move(kept));
        }
        return write_kept(serial);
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
