/*
 * Decides whether a dictation is taken as a voice command or goes on as plain text. The gate
 * checks the switches, then the target window's title, then the no-speech probability, and asks
 * the matcher only when none of them objects. NotConsumed leaves the text to be inserted, and
 * Consumed keeps it from being inserted. A prefix with no command after it is consumed too, while
 * an unknown command is audited and still goes on as text.
 */
#include "engine/voice_commands/dictation_gate.hpp"

#include "text/unicode_text.hpp"
#include "log/log.hpp"

namespace brimvale::engine::voice_commands {
namespace {

namespace ut = text;

constexpr auto kLogTarget = "brimvale_lib::engine::voice_commands";

// A missing reader and an empty title both give nullopt, and the gate then skips its two window
// checks, so an unknown window does not hold commands back. The title is lowered once here for
// both checks.
std::optional<std::string> target_title_lower(const TargetTitleReader& read_target_title) {
    if (!read_target_title) return std::nullopt;
    auto title = read_target_title();
    if (title.empty()) return std::nullopt;
    return ut::to_lower(title);
}

// One pattern found anywhere in the title is enough. The patterns are compared as they stand with
// a lowered title, so each must be written in lower case to match.
bool paused_for_call(const std::string& title) {
    for (const auto pattern : CALL_WINDOW_PATTERNS) {
        if (title.find(pattern) != std::string::npos) {
            log::debug(kLogTarget, "voice_commands: paused \u2014 in call window ({})", pattern);
            return true;
        }
    }
    return false;
}

// The list is raw JSON from the settings, so its shape is checked here: anything but an array
// blocks nothing, and elements that are not strings are skipped.
bool blocked_by_blacklist(const std::string& title, const nlohmann::json& blacklist) {
    if (!blacklist.is_array()) return false;
    for (const auto& element : blacklist) {
        if (!element.is_string()) continue;
        const auto& written = element.get_ref<const std::string&>();
        // Trimmed and lowered to suit the title: an entry " Bank " blocks a window titled "My bank
        // account".
        const auto pattern = ut::to_lower(ut::trim(written));
        // A blank entry must be skipped, because an empty pattern is found in every title and
        // would block all windows.
        if (pattern.empty() || title.find(pattern) == std::string::npos) continue;
        log::debug(kLogTarget, "voice_commands: blocked by window blacklist pattern {}", ut::debug_quoted(written));
        return true;
    }
    return false;
}

}  // namespace

VoiceCommandGateSettings read_voice_command_gate_settings(const SettingsSnapshot& settings) {
    VoiceCommandGateSettings s;
    // The struct's own initial values serve as the defaults, so they are written in one place
    // only.
    s.voice_commands_enabled = settings.get_bool("voice_commands_enabled", s.voice_commands_enabled);
    s.voice_commands_test_mode = settings.get_bool("voice_commands_test_mode", s.voice_commands_test_mode);
    s.voice_commands_auto_pause_in_calls =
        settings.get_bool("voice_commands_auto_pause_in_calls", s.voice_commands_auto_pause_in_calls);
    s.voice_commands_window_blacklist = settings.get_or_null("voice_commands_window_blacklist");
    // The snapshot is kept so that the matcher works from the same settings as the gate.
    s.source = settings;
    return s;
}

GateDecision run_voice_command_gate(const DictationGateInput& input, const VoiceCommandGateSettings& settings,
                                    VoiceCommandMatcher& matcher, const TargetTitleReader& read_target_title) {
    // Test mode stops the gate just as the main switch does, before the title is read or the
    // matcher asked.
    if (!settings.voice_commands_enabled || settings.voice_commands_test_mode) return GateDecision::NotConsumed;

    const auto title = target_title_lower(read_target_title);
    if (title) {
        if (settings.voice_commands_auto_pause_in_calls && paused_for_call(*title)) return GateDecision::NotConsumed;
        if (blocked_by_blacklist(*title, settings.voice_commands_window_blacklist)) return GateDecision::NotConsumed;
    }
    // A missing probability passes, and so does one exactly at the limit.
    if (input.no_speech_prob && *input.no_speech_prob > kMaxNoSpeechProbForCommands) return GateDecision::NotConsumed;

    auto outcome = matcher.match(input.text, input.language, settings.source);
    // The matcher's language is used when it names one, otherwise the dictation's. This is only a
    // view, so the audit records below make their own string from it.
    const std::string_view language = outcome.language.empty() ? input.language : std::string_view(outcome.language);
    switch (outcome.kind) {
        case VoiceCommandMatchKind::NoPrefix:
        case VoiceCommandMatchKind::Nothing:
            return GateDecision::NotConsumed;
        case VoiceCommandMatchKind::PrefixOnly:
            matcher.write_audit(audit_log::AuditPrefixOnly{std::string(language)});
            return GateDecision::Consumed;
        case VoiceCommandMatchKind::UnknownCommand:
            // The dictated text, wake word included, goes on to be inserted.
            matcher.write_audit(audit_log::AuditUnknown{outcome.normalised_tail, std::string(language)});
            return GateDecision::NotConsumed;
        case VoiceCommandMatchKind::Matched:
            // The title handed on is the lowered one, or nullopt when it is unknown. The dictation
            // counts as consumed even when there is nothing to execute, so a matched phrase is not
            // inserted as text.
            if (outcome.execute) outcome.execute(title, std::chrono::steady_clock::now());
            return GateDecision::Consumed;
    }
    return GateDecision::NotConsumed;
}

}  // namespace brimvale::engine::voice_commands
