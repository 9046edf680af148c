#pragma once
// The voice-command audit log: one compact JSON line per decision about a
// spoken command, appended to voice-commands.<UTC date>.log in the logs
// folder. Each line begins with "ts" (local time with its offset,
// "%Y-%m-%dT%H:%M:%S%.3f%:z") and "event", then the event's fields in a fixed
// order. Failures never reach the caller: an open failure disables the log
// until the process ends (one WARN line), a write failure loses its line.
//
// Log target `brimvale_lib::engine::voice_commands::audit_log`.

#include "engine/history/history_clock.hpp"
#include "engine/voice_commands/voice_command_time.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace brimvale::engine::voice_commands::audit_log {

struct AuditMatched {
    std::string command_id;
    std::string phrase;
    std::uint64_t distance = 0;
    std::string action_kind;
    std::string action_target;  // the audit form of the target
};
struct AuditUnknown {
    std::string normalised_tail;
    std::string language;
};
struct AuditPrefixOnly {
    std::string language;
};
struct AuditActionSuccess {
    std::string command_id;
};
struct AuditActionError {
    std::string command_id;
    std::string error;
};
struct AuditCooldownSkipped {
    std::string command_id;
    std::uint64_t remaining_ms = 0;
};
struct AuditAppFilterBlocked {
    std::string command_id;
    std::string phrase;
    std::string foreground_title;
};

using VoiceAuditEvent = std::variant<AuditMatched, AuditUnknown, AuditPrefixOnly, AuditActionSuccess,
                                     AuditActionError, AuditCooldownSkipped, AuditAppFilterBlocked>;

// The line of `event` at `instant` in `clock`'s zone, with its line feed.
std::string format_audit_line(const VoiceAuditEvent& event, const history::LocalClock& clock,
                              history::TimePoint instant);

// voice-commands.<UTC date of instant>.log in `logs_dir`.
std::filesystem::path audit_file_path(const std::filesystem::path& logs_dir, history::TimePoint instant);

// Appends `event`, stamped and dated by `time`'s wall clock, unless
// `voice_commands_audit_log_enabled` is false (then nothing is formatted and
// no file is created).
void write_voice_command_audit(const VoiceCommandTime& time, const VoiceAuditEvent& event);

// Closes the file and disables the writer for good, only when its lock is
// free at this moment (it never waits).
void close_audit_log();

// Tests: back to "not yet opened".
void reset_audit_log_for_testing();

}  // namespace brimvale::engine::voice_commands::audit_log
