#pragma once
// Where the voice commands plug into the rest of the program: the matcher the
// dictation's voice-command gate calls and the `run_voice_command` shell
// command, each named in the start-up wiring.

#include "engine/audio/feedback_player.hpp"
#include "engine/history/history_db.hpp"
#include "engine/voice_commands/audit_log.hpp"
#include "engine/voice_commands/dictation_gate.hpp"
#include "engine/voice_commands/voice_command_time.hpp"

#include <memory>
#include <optional>
#include <string>

namespace brimvale::platform {
struct Platform;
}  // namespace brimvale::platform

namespace brimvale::engine::voice_commands {

// The gate's view of the voice commands: loads the cached list, matches under
// its read lock, and hands back a copy of a matched command to run after the
// lock is released; audit records of the gate and of the commands it runs go
// to `audit`, the fires of the commands run to `history`, which both outlive
// the matcher; the actions
// run on `platform` (the pipeline's, which outlives the matcher too) and
// wait, and the audit lines and fires are stamped, with the matcher's `time`;
// a confirmation cue plays on `cues`, which outlives the matcher too. The
// cooldown shared by the commands it runs is the matcher's own: the program
// builds one with its pipeline services.
std::shared_ptr<VoiceCommandMatcher> make_pipeline_matcher(history::HistoryDb& history, platform::Platform& platform,
                                                           VoiceCommandTime time, audit_log::VoiceAuditLog& audit,
                                                           audio::FeedbackPlayer& cues);

// `run_voice_command`: the action of the command `id` of the setting, parsed
// afresh (no matcher, cooldown, filter, audit, counter or event), run on
// `platform`. Nothing when no command has that id. The action waits with
// `time`.
std::optional<tl::expected<void, std::string>> run_voice_command(platform::Platform& platform,
                                                                 const VoiceCommandTime& time, const std::string& id);

}  // namespace brimvale::engine::voice_commands
