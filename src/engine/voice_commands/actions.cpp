/*
 * Carries out a voice-command action by choosing a runner for its kind; each runner answers
 * success or an error text. execute_action is the way in and adds the action's own delay. A chain
 * calls it again for each step, so steps get their delays as well. The waits here block the
 * calling thread through the sleep handed in, except the one before the clipboard is restored,
 * which happens on a detached thread.
 */
#include "engine/voice_commands/actions.hpp"

#include "text/unicode_text.hpp"
#include "engine/voice_commands/key_chord.hpp"
#include "engine/voice_commands/launcher.hpp"
#include "engine/voice_commands/voice_command_time.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "text_insertion/clipboard_strategy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

namespace brimvale::engine::voice_commands {
namespace {

using Outcome = tl::expected<void, std::string>;

constexpr auto kLogTarget = "brimvale_lib::engine::voice_commands::actions";
// The pasted text is kept out of clipboard managers' history.
constexpr bool kHiddenFromHistory = true;

Outcome run_key(platform::InputInjector& input, const VoiceCommandTime& time, const Action& action) {
    // A repeat of 0 still presses once, and a repeat of 500 is cut to 50.
    const std::uint32_t times = action.repeat == 0 ? 1 : std::min(action.repeat, kMaxKeyRepeats);
    for (std::uint32_t n = 0; n < times; ++n) {
        // The pause stands between presses only: three presses take two pauses, 60 ms together.
        if (n > 0) time.sleep(kKeyRepeatPause);
        if (auto sent = send_key_chord(input, action.target); !sent) return sent;  // a failed repetition ends them
    }
    return {};
}

Outcome run_chain(platform::Platform& platform, const VoiceCommandTime& time, const Action& action) {
    if (action.steps.empty()) return tl::unexpected(std::string("voice_commands: chain has no steps"));
    for (std::size_t i = 0; i < action.steps.size(); ++i) {
        const Action& step = action.steps[i];
        // Skipping nested chains keeps the recursion through execute_action one level deep. A
        // skipped step does not fail the chain, and neither its delay nor the pause after it is
        // taken.
        if (step.type == ActionKind::Chain) {
            log::warn(kLogTarget, "voice_commands: chain step {} is itself a chain — skipping (nesting not supported)", i);
            continue;
        }
        // The first failure ends the chain, after that step's own delay. Steps count from 0 in the
        // message, so a failing second step reads "chain step 1".
        if (auto done = execute_action(platform, time, step); !done) {
            return tl::unexpected(fmt::format("chain step {}: {}", i, done.error()));
        }
        // This pause comes on top of the step's own delay: a step with delay_ms 200 is followed by
        // 250 ms before the next one.
        if (i + 1 < action.steps.size()) time.sleep(kChainStepPause);
    }
    return {};
}

// Puts the user's content back after the paste, unless the clipboard changed
// since our own write (someone copied something newer). The thread waits with
// its own copy of the sleep and holds its own share of the clipboard.
void restore_later(std::shared_ptr<platform::Clipboard> clipboard, const VoiceCommandTime& time,
                   platform::ClipboardContent snapshot, std::uint64_t sequence) {
    try {
        std::thread([cb = std::move(clipboard), wait = time.sleep, snapshot = std::move(snapshot), sequence] {
            wait(kClipboardRestoreDelay);
            const auto now = cb->change_count();
            // An unreadable count also means no restore, because a newer copy by the user could
            // not be ruled out.
            if (!now || *now != sequence) return;
            (void)cb->restore(snapshot, kHiddenFromHistory);
        }).detach();
    } catch (const std::system_error& e) {
        // No thread: the pasted text stays on the clipboard.
        log::warn(kLogTarget, "voice_commands: clipboard restore not started: {}", e.what());
    }
}

// The order of steps matters. The snapshot must come before the write, or it would hold our own
// text, and a failed snapshot returns while the clipboard is still unwritten. The write must come
// before the paste keys, with a short wait between them.
Outcome run_clipboard(platform::Platform& platform, const VoiceCommandTime& time, const Action& action) {
    if (action.target.empty()) return tl::unexpected(std::string("voice_commands: clipboard target is empty"));
    auto& cb = *platform.clipboard;
    // Reading the content is the first access, where a busy clipboard fails.
    auto snapshot = cb.snapshot();
    if (!snapshot) return tl::unexpected(fmt::format("voice_commands: clipboard open failed: {}", snapshot.error()));
    if (auto written = cb.set_text(action.target, kHiddenFromHistory); !written) {
        return tl::unexpected(fmt::format("voice_commands: clipboard write failed: {}", written.error()));
    }
    // Read right after our own write, so that restore_later can tell a later change from it. A
    // count that cannot be read is passed on as 0.
    const std::uint64_t sequence = cb.change_count().value_or(0);
    time.sleep(kPasteDelay);
    text_insertion::send_ctrl_v(text_insertion::paste_keys_of(platform, SettingsSnapshot::current()));
    // The target application reads the clipboard when it handles the keys, so restoring at once
    // could make it paste the old content. An empty snapshot is not restored, and the pasted text
    // then stays on the clipboard.
    if (!snapshot->empty()) restore_later(platform.clipboard, time, std::move(*snapshot), sequence);
    log::info(kLogTarget, "voice_commands: clipboard-pasted {} chars", text::char_count(action.target));
    return {};
}

Outcome run(platform::Platform& platform, const VoiceCommandTime& time, const Action& action) {
    switch (action.type) {
        case ActionKind::Key: return run_key(*platform.input, time, action);
        case ActionKind::Launch: return launch_app(platform, action.target);
        case ActionKind::Url: return launch_url(*platform.opener, action.target);
        case ActionKind::Chain: return run_chain(platform, time, action);
        case ActionKind::Clipboard: return run_clipboard(platform, time, action);
    }
    // Reached only by a value outside the listed kinds: nothing is done and success is answered.
    return {};
}

}  // namespace

tl::expected<void, std::string> execute_action(platform::Platform& platform, const VoiceCommandTime& time,
                                               const Action& action) {
    auto outcome = run(platform, time, action);
    // A delay_ms of 60000 waits 5000 ms. For a chain this wait follows those of its steps, each of
    // which is capped separately.
    if (action.delay_ms != 0) time.sleep(std::min(std::chrono::milliseconds(action.delay_ms), kMaxActionDelay));
    return outcome;
}

}  // namespace brimvale::engine::voice_commands
