#pragma once
// Reading the answers of the cloud recognisers into a TranscriptionResult.

#include "errors/app_error.hpp"
#include "engine/recognition_result/transcription_result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brimvale::engine::api_engines {

using transcription::TranscriptionResult;

// A language as a service names it ("English", " russian ") as its code;
// a name outside the table comes back trimmed and lower-cased.
std::string language_name_to_code(std::string_view name);

// The Whisper-style JSON answer (remote server and OpenAI): `text` (else
// `result`), the language through the name table (else `fallback_language`)
// and the `segments` array as it came. Never fails.
TranscriptionResult parse_whisper_json(const nlohmann::json& value, std::string_view fallback_language);

// The answers' bodies; an Engine error with the service's wording when the
// body is not JSON.
AppResult<TranscriptionResult> parse_remote_server_response(std::string_view body, std::string_view fallback_language);
AppResult<TranscriptionResult> parse_openai_response(std::string_view body, std::string_view fallback_language);
// `result` of a JSON object is the text; the language is the one asked for.
AppResult<TranscriptionResult> parse_yandex_response(std::string_view body, std::string_view language);

}  // namespace brimvale::engine::api_engines
