#pragma once
// Adds the history page's engine commands to a handler table: the list,
// edit, star, delete and clear commands and re-refinement run in the engine
// command's own task; search, export, full text, daily activity, the
// statistics panel and the voice-command statistics on the blocking pool
// (the router starts those);
// re-transcription reads and decodes its recording on the blocking pool too.

#include "engine/history/history_reprocess.hpp"
#include "engine/router/engine_handlers.hpp"

namespace brimvale::engine::history {

// Call at start-up, before the first engine command. The commands read and
// write `context.db`; re-transcription and re-refinement work with
// `context`, whose members outlive the commands.
void register_history_commands(router::EngineHandlers& handlers, const HistoryReprocessing& context);

}  // namespace brimvale::engine::history
