#pragma once
// The user's voice commands as records: `VoiceCommand`, its `Phrases` and
// `Action`, their JSON form, and the validating reader of the setting
// `voice_commands_list`.
//
// JSON form: each record is an object (keys matched exactly, unknown keys
// ignored) or an array holding its fields in declaration order, trailing
// fields with defaults left out. Integers must be whole and in range; a value
// of the wrong type is an error. An error anywhere in a command (one of its
// chain steps included) makes the whole command malformed.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::voice_commands {

enum class ActionKind : std::uint8_t { Key = 0, Launch = 1, Url = 2, Chain = 3, Clipboard = 4 };

// "key", "launch", "url", "chain" or "clipboard".
std::string_view action_kind_name(ActionKind kind);

struct Action {
    ActionKind type = ActionKind::Key;
    std::string target;          // by kind: key combination, program, link or text; unused by a chain
    std::vector<Action> steps;   // chain only
    std::uint32_t repeat = 0;    // key only: times sent (0 means once)
    std::uint32_t delay_ms = 0;  // pause after the action
};

struct Phrases {
    std::vector<std::string> ru;
    std::vector<std::string> en;
};

struct VoiceCommand {
    std::string id;  // compared byte for byte, never trimmed
    bool enabled = false;
    Phrases phrases;
    Action action;
    std::optional<std::uint64_t> cooldown_ms;  // nothing: `voice_commands_cooldown_ms` applies
    bool confirm = false;
    std::vector<std::string> apps;  // window-title filter; empty: any window
};

// Reads one command from its JSON form, or says why it cannot.
tl::expected<VoiceCommand, std::string> read_voice_command(const nlohmann::json& value);

// The validating parser: anything but an array gives no commands; malformed
// entries, entries left without phrases after trimming and later duplicates
// of an id are skipped with a DEBUG line each. Never fails.
std::vector<VoiceCommand> parse_voice_commands(const nlohmann::json& value);

// parse_voice_commands over JSON text, where a key given twice in one object
// also makes its command malformed. Text that is not JSON gives no commands.
std::vector<VoiceCommand> parse_voice_commands_text(std::string_view text);

}  // namespace brimvale::engine::voice_commands
