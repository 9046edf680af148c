#pragma once
// Reading the answers of the cloud recognisers into a TranscriptionResult.

#include "errors/app_error.hpp"
#include "engine/recognition_result/transcription_result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brimvale::engine::api_engines {

using recognition_result::TranscriptionResult;

// A language as a service names it ("English", " russian ") as its code;
// a name outside the table comes back trimmed and lower-cased.
std::string language_name_to_code(std::string_view name);

// The Whisper-style JSON answer (remote server and OpenAI): `text` (else
// `result`), the language through the name table (else `fallback_language`)
// and the `segments` array as it came; a member that is absent or null takes
// its default. An answer that is no object, or whose members have other
// types, is no transcription: an Engine error coded Service, "<service>
// answer is not a transcription (\"text\" is not a string)", never an empty
// text. `service` names the answer's author ("The server's").
AppResult<TranscriptionResult> parse_whisper_json(const nlohmann::json& value, std::string_view fallback_language,
                                                  std::string_view service);

// The answers' bodies. A body that is not JSON is an Engine error coded
// Service, "The server's answer is not valid JSON (line 1, column 14)"
// ("OpenAI's answer ...", "Yandex's answer ..."); the parser's own text goes
// to the log only.
AppResult<TranscriptionResult> parse_remote_server_response(std::string_view body, std::string_view fallback_language);
AppResult<TranscriptionResult> parse_openai_response(std::string_view body, std::string_view fallback_language);
// `result` of a JSON object is the text (absent: empty; another type: the
// error above); the language is the one asked for.
AppResult<TranscriptionResult> parse_yandex_response(std::string_view body, std::string_view language);

}  // namespace brimvale::engine::api_engines
