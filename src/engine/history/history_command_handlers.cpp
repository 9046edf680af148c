/*
 * Binds each history command to the function that carries it out, passing on the JSON parameters
 * where the function needs them. Handlers that need only the database hold a reference to it,
 * while the two that reprocess an entry hold a copy of the context. Nearly all return their result
 * directly; re-transcription instead starts a blocking task and reports through a completion
 * callback.
 */
#include "engine/history/history_command_handlers.hpp"

#include "errors/exception_text.hpp"
#include "runtime/async_runtime.hpp"
#include "data/data_paths.hpp"
#include "engine/history/history_activity.hpp"
#include "engine/history/history_commands.hpp"
#include "engine/history/history_export.hpp"
#include "engine/history/history_reprocess.hpp"
#include "engine/history/history_search.hpp"
#include "engine/history/history_stats.hpp"
#include "engine/router/router.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace brimvale::engine::history {
namespace {

using router::DirectHandler;
using router::EngineCommand;
using router::EngineResult;

constexpr auto kRetranscribeLabel = "retranscribe from history";

}  // namespace

void register_history_commands(router::EngineHandlers& handlers, const HistoryReprocessing& context) {
    // Capturing this local reference by reference binds to the HistoryDb itself, so the handlers
    // remain valid after this function returns, for as long as that object lives.
    HistoryDb& db = context.db;
    handlers.add(EngineCommand::GetHistory, [&db](const Json& p) { return get_history(db, p); });
    // The recordings folder is looked up on each call, not once at registration.
    handlers.add(EngineCommand::DeleteHistoryEntry,
                 [&db](const Json& p) { return delete_history_entry(db, p, data_paths::recordings_dir()); });
    handlers.add(EngineCommand::ToggleHistoryStar, [&db](const Json& p) { return toggle_history_star(db, p); });
    handlers.add(EngineCommand::UpdateHistoryText, [&db](const Json& p) { return update_history_text(db, p); });
    handlers.add(EngineCommand::ClearHistory,
                 [&db](const Json& p) { return clear_history(db, p, data_paths::recordings_dir()); });
    handlers.add(EngineCommand::ClearStats, [&db](const Json&) { return clear_stats(db); });
    // The router runs the statistics on the blocking pool.
    handlers.add(EngineCommand::GetHistoryStats, [&db](const Json&) -> EngineResult {
        auto stats = collect_history_stats(db);
        if (!stats) return tl::unexpected(AppError::engine(stats.error()));
        return std::move(*stats);
    });
    handlers.add(EngineCommand::ReadHistoryAudio, [&db](const Json& p) { return read_history_audio(db, p, data_paths::recordings_dir()); });
    handlers.add(EngineCommand::RerefineFromHistory,
                 [context](const Json& p) { return rerefine_from_history(context, p); });

    // The router runs these on the blocking pool.
    handlers.add(EngineCommand::GetHistoryFullText, [&db](const Json&) { return get_history_full_text(db); });
    handlers.add(EngineCommand::SearchHistory, [&db](const Json& p) { return search_history(db, p); });
    handlers.add(EngineCommand::ExportHistory, [&db](const Json& p) { return export_history(db, p); });
    handlers.add(EngineCommand::GetDailyActivity, [&db](const Json& p) { return get_daily_activity(db, p); });
    handlers.add(EngineCommand::GetVoiceCommandStats, [&db](const Json&) { return get_voice_command_stats(db); });

    handlers.add(EngineCommand::RetranscribeFromHistory,
                 router::AwaitedHandler([context](const Json& params, router::Completion done) {
                     // The task may run after this handler has returned, so it owns copies of the
                     // context and parameters and takes over `done`.
                     runtime::spawn_blocking([context, params, done = std::move(done)] {
                         EngineResult result = tl::unexpected(AppError::engine(""));
                         try {
                             result = retranscribe_from_history(context, params);
                         } catch (const std::exception& e) {
                             // An exception becomes an ordinary error result, so the waiting
                             // command still gets an answer.
                             result = tl::unexpected(AppError::engine(
                                 fmt::format("{} task panicked: {}", kRetranscribeLabel, exception_text(e, "brimvale_lib::engine::history"))));
                         }
                         // Placed after the try block, so success and a caught exception share
                         // this one call, and an exception from `done` itself cannot trigger a
                         // second one.
                         done(std::move(result));
                     });
                 }));
}

}  // namespace brimvale::engine::history
