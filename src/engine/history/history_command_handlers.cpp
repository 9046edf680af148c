#include "engine/history/history_command_handlers.hpp"

#include "async_runtime.hpp"
#include "data_paths.hpp"
#include "engine/history/history_activity.hpp"
#include "engine/history/history_commands.hpp"
#include "engine/history/history_export.hpp"
#include "engine/history/history_reprocess.hpp"
#include "engine/history/history_search.hpp"
#include "engine/router/router.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace brimvale::engine::history {
namespace {

using router::DirectHandler;
using router::EngineCommand;
using router::EngineResult;
using router::install_engine_handler;

constexpr auto kRetranscribeLabel = "retranscribe from history";

void install(EngineCommand command, DirectHandler handler) { install_engine_handler(command, std::move(handler)); }

}  // namespace

void install_history_commands(audio::Services& services) {
    install(EngineCommand::GetHistory, [](const Json& p) { return get_history(p); });
    install(EngineCommand::DeleteHistoryEntry,
            [](const Json& p) { return delete_history_entry(p, data_paths::recordings_dir()); });
    install(EngineCommand::ToggleHistoryStar, [](const Json& p) { return toggle_history_star(p); });
    install(EngineCommand::UpdateHistoryText, [](const Json& p) { return update_history_text(p); });
    install(EngineCommand::ClearHistory, [](const Json& p) { return clear_history(p, data_paths::recordings_dir()); });
    install(EngineCommand::ClearStats, [](const Json&) { return clear_stats(); });
    install(EngineCommand::ReadHistoryAudio, [](const Json& p) { return read_history_audio(p); });
    install(EngineCommand::RerefineFromHistory, [&services](const Json& p) { return rerefine_from_history(services, p); });

    // The router runs these on the blocking pool.
    install(EngineCommand::GetHistoryFullText, [](const Json&) { return get_history_full_text(); });
    install(EngineCommand::SearchHistory, [](const Json& p) { return search_history(p); });
    install(EngineCommand::ExportHistory, [](const Json& p) { return export_history(p); });
    install(EngineCommand::GetDailyActivity, [](const Json& p) { return get_daily_activity(p); });
    install(EngineCommand::GetVoiceCommandStats, [](const Json&) { return get_voice_command_stats(); });

    install_engine_handler(EngineCommand::RetranscribeFromHistory,
                           router::AwaitedHandler([&services](const Json& params, router::Completion done) {
                               runtime::spawn_blocking([&services, params, done = std::move(done)] {
                                   EngineResult result = tl::unexpected(AppError::engine(""));
                                   try {
                                       result = retranscribe_from_history(services, params);
                                   } catch (const std::exception& e) {
                                       result = tl::unexpected(AppError::engine(
                                           fmt::format("{} task panicked: {}", kRetranscribeLabel, e.what())));
                                   }
                                   done(std::move(result));
                               });
                           }));
}

}  // namespace brimvale::engine::history
