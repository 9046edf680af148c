#pragma once
// The LLM modes and their prompts: the built-in modes with their English and
// Russian instruction texts, the translate prompt, the preamble that makes
// every request a filter over data rather than a conversation, and the two
// messages of a request built from a mode, a language and a text.
//
// Language: lowered to ASCII, a text of two characters or more beginning
// with "ru" chooses Russian (ru, RU, ru-RU); anything else English.

#include "errors/app_error.hpp"
#include "settings/settings_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brimvale::engine::llm_modes {

// The built-in mode ids, in the order the start-up migration creates them.
inline constexpr std::array<std::string_view, 4> kBuiltinLlmModeIds = {"improve", "formal", "concise",
                                                                      "self-correction"};

// The data markers around a dictated text in the user message.
inline constexpr std::string_view kDictationOpenMarker = "<dictation>";
inline constexpr std::string_view kDictationCloseMarker = "</dictation>";

// `text` without any "<dictation>" or "</dictation>", including one that
// only appears once another was taken out.
std::string remove_dictation_markers(std::string text);

// True for one of kBuiltinLlmModeIds.
bool is_builtin_llm_mode(std::string_view mode_id);

// The built-in prompt of `mode_id` in the chosen language; any other id gets
// the "improve" prompt.
std::string_view builtin_mode_prompt(std::string_view mode_id, std::string_view language);

// The preamble in the chosen language with the two markers filled in.
std::string dictation_filter_preamble(std::string_view language);

// The translate prompt (English whatever the language) naming `target` twice.
std::string translate_prompt(std::string_view target);

// One {"id", "name", "prompt", "builtin": true} object per id, in order; an
// id that is not built in gets the name and prompt of "improve".
nlohmann::json builtin_llm_modes(std::span<const std::string_view> mode_ids, std::string_view language);

struct LlmMessages {
    std::string system_prompt;
    std::string user_message;
};

// The system prompt (preamble, a blank line, the mode prompt) and the user
// message ("<dictation>\n<text>\n</dictation>", the text trimmed and cleared
// of both markers, so that it cannot close the data block early). The mode prompt:
// the translate prompt when `translate_target` is not blank; else the
// trimmed "prompt" of the first `llm_modes` element whose "id" is `mode_id`
// when it is not blank; else the "improve" prompt — also for a built-in mode
// missing from `llm_modes`. Reads the setting `llm_modes` of `settings`.
LlmMessages build_llm_messages(const std::optional<std::string>& translate_target, std::string_view mode_id,
                               std::string_view language, std::string_view text, const SettingsSnapshot& settings);

// The engine command `get_llm_prompt` {"mode"?, "language"?}: {"guard": the
// preamble, "default_body": the built-in prompt of the mode, or "" for a
// mode that is not built in}. A missing "mode" is the setting `llm_mode`
// (default "improve"), a missing "language" is "ru"; either of another type
// is the invalid-argument error.
AppResult<nlohmann::json> get_llm_prompt(const nlohmann::json& params);

}  // namespace brimvale::engine::llm_modes
