#include "engine/api_engines/cloud_responses.hpp"

#include "json_limits.hpp"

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

AppResult<Json> parse_json(std::string_view body, std::string_view service) {
    // An answer that is no JSON is the service's fault, not the program's.
    if (!json_depth_within(body)) {
        return tl::unexpected(AppError::engine(fmt::format("Failed to parse {} response: {}", service, json_too_deep_message()))
                                  .with_code(ErrorCode::Service));
    }
    try {
        return Json::parse(body);
    } catch (const Json::parse_error& e) {
        return tl::unexpected(AppError::engine(fmt::format("Failed to parse {} response: {}", service, e.what()))
                                  .with_code(ErrorCode::Service));
    }
}

}  // namespace

std::string language_name_to_code(std::string_view name) {
    const std::string lowered = unicode_text::to_lower(unicode_text::trim(name));
    for (const auto& [n, code] : kLanguageNameCodes) {
        if (lowered == n) return std::string(code);
    }
    return lowered;
}

TranscriptionResult parse_whisper_json(const Json& value, std::string_view fallback_language) {
    TranscriptionResult result;
    result.language = std::string(fallback_language);
    if (!value.is_object()) return result;
    const auto text = value.contains("text") ? value.find("text") : value.find("result");
    if (text != value.end() && text->is_string()) result.text = text->get<std::string>();
    if (const auto language = value.find("language"); language != value.end() && language->is_string()) {
        result.language = language_name_to_code(language->get_ref<const std::string&>());
    }
    if (const auto segments = value.find("segments"); segments != value.end() && segments->is_array()) {
        result.segments = *segments;
    }
    return result;
}

AppResult<TranscriptionResult> parse_remote_server_response(std::string_view body, std::string_view fallback_language) {
    return parse_json(body, "remote server").map([&](const Json& v) { return parse_whisper_json(v, fallback_language); });
}

AppResult<TranscriptionResult> parse_openai_response(std::string_view body, std::string_view fallback_language) {
    return parse_json(body, "OpenAI").map([&](const Json& v) { return parse_whisper_json(v, fallback_language); });
}

AppResult<TranscriptionResult> parse_yandex_response(std::string_view body, std::string_view language) {
    return parse_json(body, "Yandex").map([&](const Json& v) {
        TranscriptionResult result;
        result.language = std::string(language);
        if (v.is_object()) {
            if (const auto text = v.find("result"); text != v.end() && text->is_string()) result.text = text->get<std::string>();
        }
        return result;
    });
}

}  // namespace brimvale::engine::api_engines
