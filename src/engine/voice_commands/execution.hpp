#pragma once
// Running a command the matcher named: its window filter, the one cooldown
// shared by all commands, the optional confirmation cue, the action, the
// fire counter in history.db, the audit trail and `bv:voice_command_executed`.
//
// Log target `brimvale_lib::engine::voice_commands`.

#include "engine/audio/feedback_player.hpp"
#include "engine/history/history_db.hpp"
#include "engine/voice_commands/audit_log.hpp"
#include "engine/voice_commands/voice_command_records.hpp"
#include "engine/voice_commands/voice_command_time.hpp"
#include "settings/settings_snapshot.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace brimvale::platform {
struct Platform;
}  // namespace brimvale::platform

namespace brimvale::engine::voice_commands {

// Cooldown of commands without their own `cooldown_ms` when the setting
// `voice_commands_cooldown_ms` is missing, and the shortest cooldown there is.
inline constexpr std::uint64_t kDefaultCooldownMs = 1000;
inline constexpr std::uint64_t kMinCooldownMs = 100;
// A clipboard text shows this many characters in the audit line.
inline constexpr std::size_t kAuditClipboardPrefixChars = 8;

// How `action`'s target appears in the audit line: a link without its user
// information and, when it has a query or fragment, cut before it with the
// whole length noted ("https://x/a…[40 chars]"); a clipboard text as its
// first 8 characters and its length; any other target as stored.
std::string audit_target_form(const Action& action);

// The instant of the last successful run of any command, from which the one
// cooldown shared by all commands runs. Safe from any thread.
class LastVoiceCommandFire {
public:
    // Milliseconds of `cooldown_ms` still to run at `now`; nothing when it
    // has run out or no command has run yet.
    std::optional<std::uint64_t> cooldown_remaining(std::uint64_t cooldown_ms,
                                                    std::chrono::steady_clock::time_point now) const;
    void record(std::chrono::steady_clock::time_point now);

private:
    mutable std::mutex lock_;
    std::optional<std::chrono::steady_clock::time_point> instant_;
};

// Runs `command` (the caller's own copy) matched by `phrase` at `distance`.
// `window_title_lower` is the target window's lower-cased title, nothing
// when there is none; `now` the monotonic instant taken before matching;
// `settings` gives the default cooldown (a dictation passes its own), which
// runs from `last_fire`; a successful run is recorded there and counts its
// fire in `history`. The action runs on `platform`
// and waits, and the audit lines (written to `audit`) and the fire are
// stamped, with `time`; a
// command that asks for confirmation plays the start cue on `cues` first, as
// the sound settings of `settings` say.
// Nothing is answered: filtered, cooling down, failed and succeeded runs
// each leave their audit line.
void execute_voice_command(history::HistoryDb& history, platform::Platform& platform, const VoiceCommandTime& time,
                           audit_log::VoiceAuditLog& audit, audio::FeedbackPlayer& cues,
                           LastVoiceCommandFire& last_fire, const VoiceCommand& command,
                           const std::string& phrase, std::size_t distance,
                           const std::optional<std::string>& window_title_lower,
                           std::chrono::steady_clock::time_point now, const SettingsSnapshot& settings);

// Adds one fire of `command_id` at `unix_ms` to voice_command_stats of `history`.
// Errors: "History DB not initialized", "Failed to record voice command fire: <error>".
tl::expected<void, std::string> record_voice_command_fire(history::HistoryDb& history, const std::string& command_id,
                                                          std::int64_t unix_ms);

}  // namespace brimvale::engine::voice_commands
