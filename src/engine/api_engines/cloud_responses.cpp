/*
 * Turns answer bodies into a TranscriptionResult or an error that names the service. A body is
 * first parsed as JSON, then its shape is checked: the remote server and OpenAI share one reader,
 * while Yandex has its own because its answer holds just a text. Absent and null members are
 * treated alike, whereas a member of the wrong type rejects the whole answer. The functions keep
 * no state, so they can be called in any order.
 */
#include "engine/api_engines/cloud_responses.hpp"

#include "json_limits.hpp"

#include "log/log.hpp"
#include "text/unicode_text.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace brimvale::engine::api_engines {
namespace {

using Json = nlohmann::json;

// The language names a service may answer with, and their codes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kLanguageNameCodes = {{
    {"english", "en"}, {"russian", "ru"}, {"ukrainian", "uk"}, {"german", "de"},
    {"french", "fr"}, {"spanish", "es"}, {"italian", "it"}, {"portuguese", "pt"},
    {"polish", "pl"}, {"dutch", "nl"}, {"turkish", "tr"}, {"kazakh", "kk"},
    {"chinese", "zh"}, {"japanese", "ja"}, {"korean", "ko"}, {"arabic", "ar"},
}};

constexpr std::string_view kLogTarget = "brimvale_lib::engine::api_engines::cloud_responses";

// An answer the program cannot read is the service's fault, not the
// program's: coded `service`, so the recording is kept for a retry.
AppError unreadable(std::string_view service, std::string_view why) {
    return AppError::engine(fmt::format("{} answer is {}", service, why)).with_code(ErrorCode::Service);
}

AppResult<Json> parse_json(std::string_view body, std::string_view service) {
    auto parsed = parse_json_text(body, kLogTarget);
    if (!parsed) return tl::unexpected(unreadable(service, parsed.error()));
    return std::move(*parsed);
}

// The member `key` of `object` when it is present and not null.
const Json* member(const Json& object, std::string_view key) {
    // The result points into `object` and is valid only as long as that value lives unchanged. On
    // something that is no object, find returns end, which gives null here.
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A member that is present but of another type than the answer's format
// gives it, named for the log and the error.
AppError wrong_type(std::string_view service, std::string_view key, std::string_view expected) {
    log::warn(kLogTarget, "{} answer: member \"{}\" is not {}", service, key, expected);
    return unreadable(service, fmt::format("not a transcription (\"{}\" is not {})", key, expected));
}

}  // namespace

std::string language_name_to_code(std::string_view name) {
    // Matching is on the trimmed, lower-case name: " English " becomes "english" and then "en". A
    // service that already answers with "en" finds no such name in the table and gets "en" back.
    const std::string lowered = text::to_lower(text::trim(name));
    for (const auto& [n, code] : kLanguageNameCodes) {
        if (lowered == n) return std::string(code);
    }
    return lowered;
}

AppResult<TranscriptionResult> parse_whisper_json(const Json& value, std::string_view fallback_language,
                                                  std::string_view service) {
    if (!value.is_object()) return tl::unexpected(unreadable(service, "not a transcription (not a JSON object)"));
    TranscriptionResult result;
    // Set first and replaced only if the answer names a language, so a null language also leaves
    // the fallback in place.
    result.language = std::string(fallback_language);
    // `text` when present, else `result`; a non-string `text` is no
    // transcription, whatever `result` holds.
    const std::string_view text_key = member(value, "text") != nullptr ? "text" : "result";
    // {"text": null, "result": "hi"} gives "hi", because null counts as absent. With neither
    // member the text stays empty and the call still succeeds.
    if (const Json* text = member(value, text_key)) {
        if (!text->is_string()) return tl::unexpected(wrong_type(service, text_key, "a string"));
        result.text = text->get<std::string>();
    }
    if (const Json* language = member(value, "language")) {
        if (!language->is_string()) return tl::unexpected(wrong_type(service, "language", "a string"));
        result.language = language_name_to_code(language->get_ref<const std::string&>());
    }
    if (const Json* segments = member(value, "segments")) {
        if (!segments->is_array()) return tl::unexpected(wrong_type(service, "segments", "an array"));
        // Stored as raw JSON. Just the array itself is checked here, so code that reads the
        // segments must check their elements.
        result.segments = *segments;
    }
    return result;
}

AppResult<TranscriptionResult> parse_remote_server_response(std::string_view body, std::string_view fallback_language) {
    constexpr std::string_view kService = "The server's";
    // The shape is looked at only if parsing succeeded; a parse error passes through and_then
    // untouched.
    return parse_json(body, kService).and_then([&](const Json& v) {
        return parse_whisper_json(v, fallback_language, kService);
    });
}

AppResult<TranscriptionResult> parse_openai_response(std::string_view body, std::string_view fallback_language) {
    constexpr std::string_view kService = "OpenAI's";
    return parse_json(body, kService).and_then([&](const Json& v) {
        return parse_whisper_json(v, fallback_language, kService);
    });
}

AppResult<TranscriptionResult> parse_yandex_response(std::string_view body, std::string_view language) {
    constexpr std::string_view kService = "Yandex's";
    // The return type is spelled out because the lambda returns both tl::unexpected and a plain
    // result, from which no common type can be deduced.
    return parse_json(body, kService).and_then([&](const Json& v) -> AppResult<TranscriptionResult> {
        if (!v.is_object()) return tl::unexpected(unreadable(kService, "not a transcription (not a JSON object)"));
        TranscriptionResult result;
        result.language = std::string(language);
        // Only `result` is read. The shared reader would prefer a `text` member and would also
        // take over a language from the answer.
        if (const Json* text = member(v, "result")) {
            if (!text->is_string()) return tl::unexpected(wrong_type(kService, "result", "a string"));
            result.text = text->get<std::string>();
        }
        return result;
    });
}

}  // namespace brimvale::engine::api_engines
