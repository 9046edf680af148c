/*
 * Connects the dictation's gate and a shell command to the voice commands, by two separate paths.
 * A dictation goes through `match`, which loads the cached list, matches under its read lock and
 * sets `execute` on the answer for a full match, to be run later with a title and the time of
 * firing. `run_voice_command` goes round the cache and the matcher: it parses the setting itself
 * and runs the bare action. Commands run through one matcher share its time source, audit log and
 * last-fire record.
 */
#include "engine/voice_commands/voice_commands_wiring.hpp"

#include "engine/router/router.hpp"
#include "engine/voice_commands/actions.hpp"
#include "engine/voice_commands/audit_log.hpp"
#include "engine/voice_commands/execution.hpp"
#include "engine/voice_commands/matcher.hpp"
#include "engine/voice_commands/voice_commands_cache.hpp"
#include "settings/settings_cache.hpp"

namespace brimvale::engine::voice_commands {
namespace {

// Two names change on the way: NoMatch becomes UnknownCommand and NoOutcome becomes Nothing. The
// return after the switch covers a value outside the enumerators.
VoiceCommandMatchKind gate_kind(matcher::MatchKind kind) {
    switch (kind) {
        case matcher::MatchKind::Matched: return VoiceCommandMatchKind::Matched;
        case matcher::MatchKind::NoMatch: return VoiceCommandMatchKind::UnknownCommand;
        case matcher::MatchKind::PrefixOnly: return VoiceCommandMatchKind::PrefixOnly;
        case matcher::MatchKind::NoPrefix: return VoiceCommandMatchKind::NoPrefix;
        case matcher::MatchKind::NoOutcome: return VoiceCommandMatchKind::Nothing;
    }
    return VoiceCommandMatchKind::Nothing;
}

class PipelineMatcher final : public VoiceCommandMatcher {
public:
    PipelineMatcher(history::HistoryDb& history, platform::Platform& platform, VoiceCommandTime time,
                    audit_log::VoiceAuditLog& audit, audio::FeedbackPlayer& cues)
        : history_(history), platform_(platform), time_(std::move(time)), audit_(audit), cues_(cues) {}

    VoiceCommandMatch match(std::string_view text, std::string_view language,
                            const SettingsSnapshot& settings) override {
        // The load must come before with_voice_commands: it may need the write lock, which cannot
        // be had while the match holds the read lock.
        load_voice_commands();
        VoiceCommandMatch answer;
        with_voice_commands([&](const std::vector<VoiceCommand>& commands) {
            const auto found = matcher::match_voice_command(text, language, commands, settings);
            answer.kind = gate_kind(found.kind);
            answer.language = found.language;
            answer.normalised_tail = found.normalised_tail;
            // For the other kinds `execute` is left unset and found.command is not read, so a
            // caller has to look at `kind` first.
            if (found.kind != matcher::MatchKind::Matched) return;
            // A copy, so that running it needs no lock on the list.
            answer.execute = [&history = history_, &platform = platform_, &time = time_, &audit = audit_,
                              &cues = cues_, &last_fire = last_fire_, command = *found.command,
                              phrase = found.phrase, distance = found.distance,
                              settings](const std::optional<std::string>& title,
                                        std::chrono::steady_clock::time_point now) {
                // The command and the settings are copies from the moment of the match, but time_
                // and last_fire_ are references into this matcher, which must therefore outlive
                // the call.
                execute_voice_command(history, platform, time, audit, cues, last_fire, command, phrase, distance,
                                      title, now, settings);
            };
        });
        return answer;
    }

    void write_audit(const audit_log::VoiceAuditEvent& event) override { audit_.write(time_, event); }

private:
    history::HistoryDb& history_;
    platform::Platform& platform_;
    const VoiceCommandTime time_;
    audit_log::VoiceAuditLog& audit_;
    audio::FeedbackPlayer& cues_;
    // The cooldown every command this matcher runs shares.
    LastVoiceCommandFire last_fire_;
};

}  // namespace

std::shared_ptr<VoiceCommandMatcher> make_pipeline_matcher(history::HistoryDb& history, platform::Platform& platform,
                                                           VoiceCommandTime time, audit_log::VoiceAuditLog& audit,
                                                           audio::FeedbackPlayer& cues) {
    return std::make_shared<PipelineMatcher>(history, platform, std::move(time), audit, cues);
}

// The outer optional tells whether the id was found, the inner result whether its action
// succeeded; callers have to check both, in that order.
std::optional<tl::expected<void, std::string>> run_voice_command(platform::Platform& platform,
                                                                 const VoiceCommandTime& time, const std::string& id) {
    const auto commands = parse_voice_commands(settings_cache::get_or_null("voice_commands_list"));
    for (const auto& command : commands) {
        // The parser skips later duplicates of an id, so at most one command fits. Just its action
        // is passed on: `enabled`, `confirm` and `apps` have no effect here.
        if (command.id == id) return execute_action(platform, time, command.action);
    }
    return std::nullopt;
}

}  // namespace brimvale::engine::voice_commands
