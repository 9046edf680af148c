/*
 * Formats voice-command events as JSON lines and appends them to one file per UTC day. A write
 * checks the setting and formats its line before taking the lock, then opens or changes the file
 * if needed and appends. The state moves one way only, from NotOpened to Open or Disabled and from
 * Open to Disabled. The lock covers the state, folder, date and file together, so they are seen
 * and changed as one.
 */
#include "engine/voice_commands/audit_log.hpp"

#include "data/data_paths.hpp"
#include "engine/voice_commands/voice_command_time.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "settings/settings_cache.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

namespace brimvale::engine::voice_commands::audit_log {
namespace {

using ordered = nlohmann::ordered_json;

constexpr auto kLogTarget = "brimvale_lib::engine::voice_commands::audit_log";
constexpr std::string_view kFilePrefix = "voice-commands";
constexpr std::string_view kFileSuffix = "log";

// Joins several lambdas into one callable, from which std::visit picks by the event's type. An
// event type added to the variant without a lambda here does not compile.
template <class... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// The event's name and fields, in writing order.
ordered event_fields(const VoiceAuditEvent& event) {
    // ordered_json writes the keys in the order listed here; plain nlohmann::json would sort them
    // by name.
    return std::visit(
        Overloaded{
            [](const AuditMatched& e) {
                return ordered{{"event", "matched"},         {"command_id", e.command_id},
                               {"phrase", e.phrase},         {"distance", e.distance},
                               {"action_kind", e.action_kind}, {"action_target", e.action_target}};
            },
            [](const AuditUnknown& e) {
                return ordered{{"event", "unknown"}, {"normalised_tail", e.normalised_tail}, {"language", e.language}};
            },
            [](const AuditPrefixOnly& e) { return ordered{{"event", "prefix_only"}, {"language", e.language}}; },
            [](const AuditActionSuccess& e) { return ordered{{"event", "action_success"}, {"command_id", e.command_id}}; },
            [](const AuditActionError& e) {
                return ordered{{"event", "action_error"}, {"command_id", e.command_id}, {"error", e.error}};
            },
            [](const AuditCooldownSkipped& e) {
                return ordered{{"event", "cooldown_skipped"}, {"command_id", e.command_id}, {"remaining_ms", e.remaining_ms}};
            },
            [](const AuditAppFilterBlocked& e) {
                return ordered{{"event", "app_filter_blocked"},
                               {"command_id", e.command_id},
                               {"phrase", e.phrase},
                               {"foreground_title", e.foreground_title}};
            },
        },
        event);
}

std::string file_name(const std::string& date) { return fmt::format("{}.{}.{}", kFilePrefix, date, kFileSuffix); }

std::string utc_date(history::TimePoint instant) {
    // A clock fixed at offset zero makes the local-date function give the UTC date. An event at
    // 01:30 in a +02:00 zone therefore goes to the previous day's file, although its "ts" shows
    // the new day.
    return history::local_date(history::fixed_local_clock(instant, std::chrono::seconds(0)), instant);
}

}  // namespace

std::string format_audit_line(const VoiceAuditEvent& event, const history::LocalClock& clock,
                              history::TimePoint instant) {
    // The outer braces hold a list of one key-value pair, which becomes an object. With a single
    // pair of braces it would become an array of two strings.
    ordered line = {{"ts", history::local_timestamp(clock, instant)}};
    const ordered fields = event_fields(event);
    for (const auto& [key, value] : fields.items()) line[key] = value;
    // Text that is not valid UTF-8 is written with replacement characters
    // rather than lost.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Uses the same naming helpers as the writer, so both give the same path for the same folder and
// instant.
std::filesystem::path audit_file_path(const std::filesystem::path& logs_dir, history::TimePoint instant) {
    return logs_dir / file_name(utc_date(instant));
}

// Defined here because destroying file_ needs the complete WritableFile, which the header only
// declares.
VoiceAuditLog::~VoiceAuditLog() = default;

void VoiceAuditLog::disable(const std::string& error) {
    log::warn(kLogTarget, "voice_commands: audit log disabled — {}", error);
    state_ = State::Disabled;
    file_.reset();
}

// file_ and date_ change only once the new file is open. After a failed change of day the old date
// therefore remains, and the next write sees the mismatch again.
bool VoiceAuditLog::open_day(const std::string& date, std::string& error) {
    const auto path = folder_ / file_name(date);
    auto file = platform::file_system().open_for_append(path);
    if (!file) {
        error = fmt::format("cannot open {}: {}", path.string(), file.error().message());
        return false;
    }
    file_ = std::move(*file);
    date_ = date;
    return true;
}

void VoiceAuditLog::write(const VoiceCommandTime& time, const VoiceAuditEvent& event) {
    if (!settings_cache::get_bool("voice_commands_audit_log_enabled", true)) return;
    // One reading of the clock serves both the timestamp and the file's date; two readings could
    // fall on either side of midnight UTC.
    const auto instant = time.wall.now();
    const std::string line = format_audit_line(event, time.wall, instant);
    const std::string date = utc_date(instant);

    std::lock_guard guard(lock_);
    if (state_ == State::NotOpened) {
        // The folder is looked up on the first write and kept for the later days' files.
        folder_ = data_paths::logs_dir();
        if (auto made = platform::file_system().create_directories(folder_); !made) {
            disable(fmt::format("cannot create {}: {}", folder_.string(), made.error().message()));
        } else if (std::string error; !open_day(date, error)) {
            // A failure at the first opening is final, unlike one at a change of day below, where
            // the state stays Open.
            disable(error);
        } else {
            state_ = State::Open;
        }
    }
    // Also catches a first opening that has just failed above. Past this point file_ is set, since
    // the state becomes Open only after open_day has succeeded.
    if (state_ != State::Open) return;
    // Tests for a different day, not a later one, so a clock set back also leads to the file of
    // its own date, opened for appending.
    if (date != date_) {
        // A new UTC day: the next file. When it cannot be opened the line is
        // lost and the next event tries again.
        if (std::string error; !open_day(date, error)) {
            log::warn(kLogTarget, "voice_commands: audit log write failed: {}", error);
            return;
        }
    }
    // The line and its line feed go out in one call under the lock, so lines from two threads do
    // not mix.
    if (auto written = file_->write(line); !written) {
        log::warn(kLogTarget, "voice_commands: audit log write failed: {}", written.error().message());
    }
}

void VoiceAuditLog::close() {
    std::unique_lock guard(lock_, std::try_to_lock);
    // When a write holds the lock, nothing changes: the file stays open and the writer is not
    // disabled.
    if (!guard.owns_lock()) return;
    // Set even if no file was ever opened, so that a write arriving after the close cannot create
    // one.
    state_ = State::Disabled;
    if (file_) (void)file_->close();
    file_.reset();
}

}  // namespace brimvale::engine::voice_commands::audit_log
