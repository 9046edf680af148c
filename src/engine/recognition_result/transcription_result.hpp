#pragma once
// What every recogniser answers: the final text, its segments and the
// language code.

#include <nlohmann/json.hpp>

#include <string>

namespace brimvale::engine::recognition_result {

struct TranscriptionResult {
    std::string text;
    // JSON objects {"text", "start", "end"} in seconds (null when not
    // finite); Whisper adds "no_speech_prob".
    nlohmann::json segments = nlohmann::json::array();
    std::string language;
};

}  // namespace brimvale::engine::recognition_result
