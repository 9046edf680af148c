/*
 * Takes one matched voice command through its checks, its action and its bookkeeping.
 * execute_voice_command tests the window title first and the shared cooldown second, and a refusal
 * by either writes its audit line and ends the run. A run that passes is audited as matched before
 * the action starts and as success or error afterwards. Success also raises the command's counter
 * in the history database and restarts the cooldown held in LastVoiceCommandFire, whose mutex
 * guards the one instant shared between runs. The counter is best effort: a database error is
 * logged and changes nothing else.
 */
#include "engine/voice_commands/execution.hpp"

#include "app/app_handle.hpp"
#include "engine/audio/feedback_sounds.hpp"
#include "engine/history/history_db.hpp"
#include "text/unicode_text.hpp"
#include "engine/voice_commands/actions.hpp"
#include "engine/voice_commands/audit_log.hpp"
#include "engine/voice_commands/url_origin.hpp"
#include "engine/voice_commands/voice_command_time.hpp"
#include "log/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace brimvale::engine::voice_commands {
namespace {

namespace ut = text;
using Instant = std::chrono::steady_clock::time_point;

constexpr auto kLogTarget = "brimvale_lib::engine::voice_commands";

// The first fire of a command inserts its row with a count of 1; later ones hit the conflict on
// command_id and add 1 instead. This needs a unique key on command_id. The word excluded names the
// row that could not be inserted, so last_fired_at takes the new time.
constexpr std::string_view kRecordFireSql =
    "INSERT INTO voice_command_stats (command_id, fire_count, last_fired_at) VALUES (?1, 1, ?2) "
    "ON CONFLICT(command_id) DO UPDATE SET fire_count = fire_count + 1, last_fired_at = excluded.last_fired_at";

// The count is of characters in whole, not of bytes and not of the part kept.
std::string shortened(std::string_view kept, std::string_view whole) {
    return fmt::format("{}…[{} chars]", kept, ut::char_count(whole));
}

// An empty list lets the command run anywhere, even without a window title. Once apps are listed,
// a missing title refuses the run.
bool passes_apps_filter(const VoiceCommand& command, const std::optional<std::string>& title) {
    if (command.apps.empty()) return true;
    if (!title) return false;
    return std::any_of(command.apps.begin(), command.apps.end(), [&](const std::string& app) {
        // An empty entry is skipped because find would locate it in every title and so switch the
        // filter off. The title arrives lower-cased, so only the entry is lowered here.
        return !app.empty() && title->find(ut::to_lower(app)) != std::string::npos;
    });
}

// The command's own value wins over the setting, and the floor applies to both: an own cooldown of
// 0 or 50 becomes 100 ms.
std::uint64_t cooldown_ms(const VoiceCommand& command, const SettingsSnapshot& settings) {
    const std::uint64_t c =
        command.cooldown_ms ? *command.cooldown_ms : settings.get_u64("voice_commands_cooldown_ms", kDefaultCooldownMs);
    return std::max(c, kMinCooldownMs);
}

// The stored fire time comes from the wall clock, while the cooldown uses the monotonic one. A
// clock set before 1970 gives 0 rather than a negative time.
std::int64_t unix_ms_now(const VoiceCommandTime& time) {
    const auto since_epoch = time.wall.now().time_since_epoch();
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

void emit_executed(const VoiceCommand& command, const std::string& phrase, const tl::expected<void, std::string>& outcome) {
    const nlohmann::json payload = {{"command_id", command.id},
                                    {"phrase", phrase},
                                    {"action_kind", action_kind_name(command.action.type)},
                                    {"action_target", command.action.target},
                                    {"success", outcome.has_value()},
                                    {"error", outcome ? nlohmann::json(nullptr) : nlohmann::json(outcome.error())}};
    try {
        app::emit_event("bv:voice_command_executed", payload);
    } catch (...) {
        // A failed emission is ignored.
    }
}

}  // namespace

std::string audit_target_form(const Action& action) {
    const std::string& target = action.target;
    if (action.type == ActionKind::Url) {
        const std::string visible = without_url_user_info(target);
        const auto cut = visible.find_first_of("?#");
        if (cut == std::string::npos) return visible;
        return shortened(std::string_view(visible).substr(0, cut), target);
    }
    if (action.type == ActionKind::Clipboard) {
        // The cut falls at the byte offset of the ninth character, so a multi-byte character is
        // not split. A text of eight characters or fewer is shown whole, still with its length:
        // "hello…[5 chars]".
        const auto chars = ut::decode(target);
        const std::size_t end = chars.size() > kAuditClipboardPrefixChars
                                    ? chars[kAuditClipboardPrefixChars].offset
                                    : target.size();
        return shortened(std::string_view(target).substr(0, end), target);
    }
    return target;
}

std::optional<std::uint64_t> LastVoiceCommandFire::cooldown_remaining(std::uint64_t cooldown, Instant now) const {
    std::lock_guard guard(lock_);
    if (!instant_) return std::nullopt;
    // An instant no later than the recorded one counts as 0 ms elapsed; the unsigned conversion
    // would otherwise turn a negative difference into a huge one and end the cooldown early.
    const auto elapsed = now > *instant_
                             ? static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(now - *instant_).count())
                             : 0;
    // With a cooldown of 1000 ms, 400 elapsed leaves 600, and exactly 1000 elapsed lets the
    // command run. This test also keeps the subtraction below from wrapping.
    if (elapsed >= cooldown) return std::nullopt;
    return cooldown - elapsed;
}

void LastVoiceCommandFire::record(Instant now) {
    std::lock_guard guard(lock_);
    instant_ = now;
}

tl::expected<void, std::string> record_voice_command_fire(history::HistoryDb& history, const std::string& command_id,
                                                          std::int64_t unix_ms) {
    return history::with_history_db(history, [&](history::Connection& db) -> tl::expected<void, std::string> {
        auto statement = db.prepare(kRecordFireSql);
        if (!statement) return tl::unexpected(fmt::format("Failed to record voice command fire: {}", statement.error()));
        auto done = statement->bind_all(command_id, unix_ms);
        if (done) done = statement->run();
        if (!done) return tl::unexpected(fmt::format("Failed to record voice command fire: {}", done.error()));
        return {};
    });
}

void execute_voice_command(history::HistoryDb& history, platform::Platform& platform, const VoiceCommandTime& time,
                           audit_log::VoiceAuditLog& audit, audio::FeedbackPlayer& cues,
                           LastVoiceCommandFire& last_fire,
                           const VoiceCommand& command,
                           const std::string& phrase,
                           std::size_t distance,
                           const std::optional<std::string>& window_title_lower, Instant now,
                           const SettingsSnapshot& settings) {
    using namespace audit_log;
    if (!passes_apps_filter(command, window_title_lower)) {
        const std::string title = window_title_lower.value_or("");
        log::debug(kLogTarget, "voice_commands: matched {} but apps filter rejected (foreground={})", command.id, title);
        audit.write(time, AuditAppFilterBlocked{command.id, phrase, title});
        return;
    }
    if (const auto remaining = last_fire.cooldown_remaining(cooldown_ms(command, settings), now)) {
        audit.write(time, AuditCooldownSkipped{command.id, *remaining});
        return;
    }
    // Written before the cue and the action, so the match is on record even while the action is
    // still waiting.
    audit.write(time, AuditMatched{command.id, phrase, distance,
                                   std::string(action_kind_name(command.action.type)),
                                   audit_target_form(command.action)});
    if (command.confirm) {
        audio::play_start_sound(cues, settings);
    }

    const auto outcome = execute_action(platform, time, command.action);
    if (outcome) {
        audit.write(time, AuditActionSuccess{command.id});
        // The statistics are keyed by command id, so a command without one still runs but is not
        // counted.
        if (!command.id.empty()) {
            if (auto counted = record_voice_command_fire(history, command.id, unix_ms_now(time)); !counted) {
                log::warn(kLogTarget, "voice_commands: failed to record stats: {}", counted.error());
            }
        }
        // The cooldown runs from the instant passed in, not from the end of the action, so time
        // spent in the action counts towards it. A failed action leaves the old instant in place
        // and can be retried at once.
        last_fire.record(now);
    } else {
        audit.write(time, AuditActionError{command.id, outcome.error()});
    }
    // Reached after success and failure alike; runs refused by the filter or the cooldown have
    // returned earlier and emit no event.
    emit_executed(command, phrase, outcome);
}

}  // namespace brimvale::engine::voice_commands
