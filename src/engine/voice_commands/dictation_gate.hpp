#pragma once
// The voice-command gate of a dictation: decides whether a dictated text is
// offered to the voice commands at all (settings, call windows, blocked
// windows, probable silence), hands it to the matcher, audits the outcomes the
// matcher does not record itself, runs a matched command, and tells delivery
// whether the dictation was consumed. The gate never changes the text.
//
// Matching, command execution, cooldowns and the audit log file belong to the
// voice-command module, reached through `VoiceCommandMatcher`.

#include "engine/voice_commands/audit_log.hpp"
#include "settings/settings_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::voice_commands {

// Window-title fragments (lower case) that pause voice commands during calls.
inline constexpr std::array<std::string_view, 7> CALL_WINDOW_PATTERNS = {
    "zoom meeting", "microsoft teams", "google meet", "discord", "skype", "yandex telemost", "telemost",
};
// A dictation whose no-speech probability is above this is probably silence
// and is not matched (equal still matches).
inline constexpr float kMaxNoSpeechProbForCommands = 0.6f;

// The settings the gate reads; fields named after their keys, starting at the
// values used when a key is missing.
struct VoiceCommandGateSettings {
    bool voice_commands_enabled = false;
    bool voice_commands_test_mode = false;
    bool voice_commands_auto_pause_in_calls = true;
    // Read as JSON: an array of title fragments; anything else blocks nothing.
    nlohmann::json voice_commands_window_blacklist = nullptr;
    // The whole snapshot the above were read from: the matcher reads the
    // wake words and verbs from it.
    SettingsSnapshot source;
};

// The gate's settings as `settings` holds them.
VoiceCommandGateSettings read_voice_command_gate_settings(const SettingsSnapshot& settings);

enum class VoiceCommandMatchKind {
    NoPrefix,        // no wake word
    PrefixOnly,      // the wake word alone
    UnknownCommand,  // wake word followed by text that matches no command
    Matched,
    Nothing,         // no result (also: no commands configured)
};

struct VoiceCommandMatch {
    VoiceCommandMatchKind kind = VoiceCommandMatchKind::Nothing;
    std::string normalised_tail;  // UnknownCommand only
    // Matched only: executes a copy of the matched command with its match
    // details, taken while the command list was locked, so that calling it
    // needs no lock. Arguments: the lower-cased title of the target window (or
    // nothing) and the monotonic time of the call. Its outcome (run, refused by
    // the apps filter, cooling down, failed) does not concern the gate.
    std::function<void(const std::optional<std::string>& window_title_lower, std::chrono::steady_clock::time_point now)>
        execute;
    // The language whose attempt answered ("ru", "en"); empty: the dictation's.
    std::string language;
};

// What the gate needs of the voice-command module.
class VoiceCommandMatcher {
public:
    virtual ~VoiceCommandMatcher() = default;
    // Loads the command list once (from `voice_commands_list`) and matches
    // `text` under its read lock. Answers Nothing when no command is loaded.
    virtual VoiceCommandMatch match(std::string_view text, std::string_view language,
                                    const SettingsSnapshot& settings) = 0;
    // Appends one event to the audit log; failures are logged by the callee.
    virtual void write_audit(const audit_log::VoiceAuditEvent& event) = 0;
};

// The title of the last foreign foreground window that was the dictation's
// target, or "" when there is none or it has no title.
using TargetTitleReader = std::function<std::string()>;

struct DictationGateInput {
    std::string_view text;      // after hallucination filter, custom words and fillers
    std::string_view language;  // as the recogniser returned it
    std::optional<float> no_speech_prob;
};

enum class GateDecision { NotConsumed, Consumed };

GateDecision run_voice_command_gate(const DictationGateInput& input, const VoiceCommandGateSettings& settings,
                                    VoiceCommandMatcher& matcher, const TargetTitleReader& read_target_title);

}  // namespace brimvale::engine::voice_commands
