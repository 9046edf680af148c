#pragma once
// The voice-command audit log: one compact JSON line per decision about a
// spoken command, appended to voice-commands.<UTC date>.log in the logs
// folder. Each line begins with "ts" (local time with its offset,
// "%Y-%m-%dT%H:%M:%S%.3f%:z") and "event", then the event's fields in a fixed
// order. Failures never reach the caller: an open failure disables the log
// for the rest of its life (one WARN line), a write failure loses its line.
// The program's writer is the VoiceAuditLog the Program builds, which the voice
// commands' matcher and the shutdown's close are handed.
//
// Log target `brimvale_lib::engine::voice_commands::audit_log`.

#include "engine/history/history_clock.hpp"
#include "engine/voice_commands/voice_command_time.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace brimvale::platform {
class WritableFile;
}  // namespace brimvale::platform

namespace brimvale::engine::voice_commands::audit_log {

struct AuditMatched {
    std::string command_id;
    std::string phrase;
    std::uint64_t distance = 0;
    std::string action_kind;
    std::string action_target;  // the audit form of the target

    friend bool operator==(const AuditMatched&, const AuditMatched&) = default;
};
struct AuditUnknown {
    std::string normalised_tail;
    std::string language;

    friend bool operator==(const AuditUnknown&, const AuditUnknown&) = default;
};
struct AuditPrefixOnly {
    std::string language;

    friend bool operator==(const AuditPrefixOnly&, const AuditPrefixOnly&) = default;
};
struct AuditActionSuccess {
    std::string command_id;

    friend bool operator==(const AuditActionSuccess&, const AuditActionSuccess&) = default;
};
struct AuditActionError {
    std::string command_id;
    std::string error;

    friend bool operator==(const AuditActionError&, const AuditActionError&) = default;
};
struct AuditCooldownSkipped {
    std::string command_id;
    std::uint64_t remaining_ms = 0;

    friend bool operator==(const AuditCooldownSkipped&, const AuditCooldownSkipped&) = default;
};
struct AuditAppFilterBlocked {
    std::string command_id;
    std::string phrase;
    std::string foreground_title;

    friend bool operator==(const AuditAppFilterBlocked&, const AuditAppFilterBlocked&) = default;
};

using VoiceAuditEvent = std::variant<AuditMatched, AuditUnknown, AuditPrefixOnly, AuditActionSuccess,
                                     AuditActionError, AuditCooldownSkipped, AuditAppFilterBlocked>;

// The line of `event` at `instant` in `clock`'s zone, with its line feed.
std::string format_audit_line(const VoiceAuditEvent& event, const history::LocalClock& clock,
                              history::TimePoint instant);

// voice-commands.<UTC date of instant>.log in `logs_dir`.
std::filesystem::path audit_file_path(const std::filesystem::path& logs_dir, history::TimePoint instant);

// The audit log's writer: not yet opened, open on the file of one UTC date,
// or disabled for good. Safe from any thread.
class VoiceAuditLog {
public:
    VoiceAuditLog() = default;
    ~VoiceAuditLog();
    VoiceAuditLog(const VoiceAuditLog&) = delete;
    VoiceAuditLog& operator=(const VoiceAuditLog&) = delete;

    // Appends `event`, stamped and dated by `time`'s wall clock, unless
    // `voice_commands_audit_log_enabled` is false (then nothing is formatted
    // and no file is created). The first write opens the file in the logs
    // folder.
    void write(const VoiceCommandTime& time, const VoiceAuditEvent& event);

    // Closes the file and disables the writer for good, only when its lock is
    // free at this moment (it never waits).
    void close();

private:
    enum class State { NotOpened, Open, Disabled };
    // REQUIRES: lock_ held.
    void disable(const std::string& error);
    // REQUIRES: lock_ held. Opens the file of `date`; false on failure.
    bool open_day(const std::string& date, std::string& error);

    std::mutex lock_;
    State state_ = State::NotOpened;
    std::filesystem::path folder_;
    std::string date_;
    std::unique_ptr<platform::WritableFile> file_;
};

}  // namespace brimvale::engine::voice_commands::audit_log
