/*
 * Sends a text through an LLM call, reports progress as events and copies a non-blank result.
 * improve_clipboard_flow reads and checks the clipboard, then hands its text to
 * improve_text_and_copy, which also takes text directly. The LLM call is passed in as a function
 * value, and default_improve_text builds the one based on postprocess_text.
 */
#include "engine/api_engines/llm/llm_improve_flows.hpp"

#include "engine/http/http_common.hpp"
#include "engine/api_engines/llm/llm_postprocess.hpp"
#include "engine/clipboard_copy.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"

namespace brimvale::engine::api_engines::llm {
namespace {
constexpr auto kLogTarget = "brimvale_lib::engine::api_engines::llm::postprocess";
}

ImproveText default_improve_text(history::HistoryDb& usage, RequiredShared<http::RetryClock> clock, LocalLlm& local_llm) {
    return [&usage, clock = std::move(clock), &local_llm](const std::string& text, const std::string& language) {
        return postprocess_text(*clock, local_llm, usage, std::nullopt, text, language, true);
    };
}

bool improve_text_and_copy(std::string_view text, platform::Clipboard& clipboard, const ImproveText& improve,
                           const llm_step::EventEmitter& emit) {
    // An empty emitter is accepted; the flow then runs without events.
    const auto notify = [&](const std::string& event, const nlohmann::json& payload) {
        if (emit) emit(event, payload);
    };
    notify("bv:llm_processing", {{"active", true}});
    auto result = improve(std::string(text), "");
    // Sent before the result is examined, so a failed call ends the active state too.
    notify("bv:llm_processing", {{"active", false}});
    if (!result) {
        log::warn(kLogTarget, "LLM improvement failed: {}", result.error().display());
        notify("bv:llm_error", result.error().fields());
        return false;
    }
    // A blank result leaves the clipboard untouched and emits no error event.
    if (text::trim(*result).empty()) return false;
    engine::copy_to_clipboard(clipboard, *result);
    return true;
}

std::optional<std::string> improvable_clipboard_text(std::string_view raw) {
    // Without a NUL, find gives npos and substr keeps the whole view.
    raw = raw.substr(0, raw.find('\0'));
    if (raw.empty()) return std::nullopt;
    return http::lossy_utf8(raw);
}

bool improve_clipboard_flow(platform::Clipboard& clipboard, const ImproveText& improve,
                            const llm_step::EventEmitter& emit) {
    auto held = clipboard.text();
    // The outer level is empty when the read failed, the inner one when there is no text.
    if (!held || !*held) return false;
    auto text = improvable_clipboard_text(**held);
    if (!text || text::trim(*text).empty()) return false;
    return improve_text_and_copy(*text, clipboard, improve, emit);
}

}  // namespace brimvale::engine::api_engines::llm
