#pragma once
// Plugs the LLM post-processing and the local engine into the rest of the
// program: the dictation's LLM step, file translation and history
// re-refinement (members of the pipeline's services, built with them), the
// two improve commands of the shell and the `load_local_llm` command's work.
// The HTTP providers' retries wait on the retry clock each is handed (the
// program's one); a task on the blocking pool keeps its own share of it. The
// provider "local" generates with the LocalLlm each is handed (the program's
// one, which outlives them), whose cancel flag its token loop polls.
// Log target `brimvale_lib::engine::api_engines::llm::postprocess`.

#include "app/app_handle.hpp"
#include "errors/done_callbacks.hpp"
#include "engine/api_engines/llm/local_llm_engine.hpp"
#include "engine/http/retry_clock.hpp"
#include "engine/llm_step/llm_step.hpp"
#include "engine/history/history_db.hpp"
#include "engine/history/history_reprocess.hpp"
#include "required_call.hpp"

#include <memory>

namespace brimvale::engine::api_engines::llm {

// `postprocess_text` behind the pipeline's seam: runs on the blocking pool
// and answers through the callback; a stop on the request abandons it. The
// usage is recorded in `usage`, which outlives the value.
std::shared_ptr<llm_step::LlmPostProcessor> make_llm_postprocessor(history::HistoryDb& usage,
                                                                RequiredShared<http::RetryClock> clock,
                                                                LocalLlm& local_llm);

// The same for file translation, which must tell a chunk that came back as
// it was sent: such an answer is the Engine error "LLM answer left the text
// unchanged".
std::shared_ptr<llm_step::LlmPostProcessor> make_translation_postprocessor(history::HistoryDb& usage,
                                                                        RequiredShared<http::RetryClock> clock,
                                                                        LocalLlm& local_llm);

// The `load_local_llm` command's work: `bv:llm_loading` {"active": true},
// the load into `local_llm` on the calling thread, {"active": false};
// {"loaded": true} or the engine's error.
AppResult<nlohmann::json> load_local_llm(LocalLlm& local_llm, const llm_step::EventEmitter& emit = app::emit_event);

// The LLM step's clipboard flows on the blocking pool, answering through
// `done`: the clipboard's text improved and copied back, and `text` improved
// and copied; the usage is recorded in `usage`, which outlives the calls.
void improve_clipboard_text_async(history::HistoryDb& usage, RequiredShared<http::RetryClock> clock, LocalLlm& local_llm,
                                  BoolDone done);
void improve_text_and_copy_async(history::HistoryDb& usage, RequiredShared<http::RetryClock> clock, LocalLlm& local_llm,
                                 const std::string& text, BoolDone done);

// `postprocess_with_mode` with the settings as they are now and no
// translation, with which the history re-refines a stored entry's text; the
// usage, when it is to be recorded, goes to `usage`, which outlives the value.
history::PostprocessWithMode make_postprocess_with_mode(history::HistoryDb& usage, RequiredShared<http::RetryClock> clock,
                                                       LocalLlm& local_llm);

}  // namespace brimvale::engine::api_engines::llm
