#pragma once
// The on-demand improvements of the tray and the interface: a text (the last
// transcript, or what the clipboard holds) goes through the LLM in the
// configured mode with retries, and the result is put on the clipboard.
// Both block their thread while the LLM works and never fail: they answer
// whether a result was copied.

#include "app/app_handle.hpp"
#include "engine/api_engines/llm/local_llm_engine.hpp"
#include "engine/http/retry_clock.hpp"
#include "engine/llm_step/llm_step.hpp"
#include "engine/history/history_db.hpp"
#include "platform/clipboard.hpp"
#include "required_call.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::api_engines::llm {

// `postprocess_text` as the flows call it (no translate target, retries on
// and waiting on `clock`, of which the value keeps a share, a local model's
// generation on `local_llm`, the usage recorded in `usage`; both outlive the
// value); tests replace it.
using ImproveText = std::function<AppResult<std::string>(const std::string& text, const std::string& language)>;
ImproveText default_improve_text(history::HistoryDb& usage, RequiredShared<http::RetryClock> clock, LocalLlm& local_llm);

// `improve_text_and_copy`: `bv:llm_processing` {"active": true}, the LLM
// with the English prompts (empty language), {"active": false}; a result not
// blank after trimming goes on the clipboard as it is and answers true; a
// blank one answers false; a failure emits `bv:llm_error` {"error": the
// display text} and answers false.
bool improve_text_and_copy(std::string_view text, platform::Clipboard& clipboard, const ImproveText& improve,
                           const llm_step::EventEmitter& emit = app::emit_event);

// The clipboard's text as the improvement takes it: up to the first NUL,
// invalid UTF-8 replaced by U+FFFD; nothing when that is empty.
std::optional<std::string> improvable_clipboard_text(std::string_view raw);

// `improve_clipboard_flow`: false without events when the clipboard cannot
// be read, holds no text, or its text is empty or blank; otherwise
// `improve_text_and_copy` of that text.
bool improve_clipboard_flow(platform::Clipboard& clipboard, const ImproveText& improve,
                            const llm_step::EventEmitter& emit = app::emit_event);

}  // namespace brimvale::engine::api_engines::llm
