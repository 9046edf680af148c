/*
 * Turns JSON into voice command records, reading each record either as an object with named fields
 * or as an array with the same fields by position. Readers return the value or an error text, and
 * callers add context to that text as it passes up. A bad entry costs only itself: the list parser
 * logs it, skips it and goes on. The text route also watches the parser's events for repeated
 * keys, because the finished JSON value no longer shows them.
 */
#include "engine/voice_commands/voice_command_records.hpp"

#include "text/unicode_text.hpp"
#include "log/log.hpp"
#include "settings/settings_json.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <set>
#include <span>

namespace brimvale::engine::voice_commands {
namespace {

using json = nlohmann::json;
template <typename T>
using Read = tl::expected<T, std::string>;

constexpr auto kLogTarget = "brimvale_lib::engine::voice_commands::matcher";

// The position of a name is the numeric value of its ActionKind, and casts go both ways, so this
// order must follow the enum.
constexpr std::array<std::string_view, 5> kKindNames = {"key", "launch", "url", "chain", "clipboard"};

// The order is the layout of the array form, and read_voice_command addresses fields by these
// indexes. The first kCommandRequired entries are the mandatory ones, so a new optional field
// belongs at the end.
constexpr std::array<std::string_view, 7> kCommandFields = {"id",          "enabled", "phrases", "action",
                                                            "cooldown_ms", "confirm", "apps"};
constexpr std::size_t kCommandRequired = 4;
constexpr std::array<std::string_view, 5> kActionFields = {"type", "target", "steps", "repeat", "delay_ms"};
constexpr std::size_t kActionRequired = 1;
constexpr std::array<std::string_view, 2> kPhrasesFields = {"ru", "en"};

tl::unexpected<std::string> error(std::string text) { return tl::unexpected(std::move(text)); }

// One record given as an object or as a positional array.
class RecordView {
public:
    // Once this succeeds, field() returns non-null for each index below `required`, which is why
    // callers dereference those without a test. Object keys that are not in `fields` are ignored,
    // whereas an array with too many elements is refused. The view keeps a pointer to `value`,
    // which must outlive it.
    static Read<RecordView> of(const json& value, std::string_view type, std::span<const std::string_view> fields,
                               std::size_t required) {
        if (value.is_array()) {
            if (value.size() < required) {
                return error(fmt::format("{} array has {} elements, needs at least {}", type, value.size(), required));
            }
            if (value.size() > fields.size()) {
                return error(fmt::format("{} array has {} elements, at most {} allowed", type, value.size(), fields.size()));
            }
        } else if (value.is_object()) {
            for (std::size_t i = 0; i < required; ++i) {
                // A key that is present with null passes here; the reader of that field then
                // reports the wrong type.
                if (!value.contains(fields[i])) return error(fmt::format("missing field `{}`", fields[i]));
            }
        } else {
            return error(fmt::format("{} must be an object or an array", type));
        }
        return RecordView(value, fields);
    }

    // The field's value, or nullptr when it is absent.
    const json* field(std::size_t index) const {
        if (value_->is_array()) return index < value_->size() ? &(*value_)[index] : nullptr;
        const auto it = value_->find(fields_[index]);
        return it == value_->end() ? nullptr : &*it;
    }
    std::string_view name(std::size_t index) const { return fields_[index]; }

private:
    RecordView(const json& value, std::span<const std::string_view> fields) : value_(&value), fields_(fields) {}
    const json* value_;
    std::span<const std::string_view> fields_;
};

tl::unexpected<std::string> wrong_type(std::string_view field, std::string_view expected) {
    return error(fmt::format("field `{}`: expected {}", field, expected));
}

Read<std::string> read_string(const json& v, std::string_view field) {
    if (!v.is_string()) return wrong_type(field, "a string");
    return v.get<std::string>();
}

Read<bool> read_bool(const json& v, std::string_view field) {
    if (!v.is_boolean()) return wrong_type(field, "a boolean");
    return v.get<bool>();
}

// A whole JSON number from 0 to `max`; fractions and negatives are refused.
Read<std::uint64_t> read_unsigned(const json& v, std::string_view field, std::uint64_t max) {
    // The JSON library stores a non-negative number it parses as unsigned, but a value built in
    // code from a signed integer arrives as signed, hence the second branch. A number written as
    // 2.0 is floating point and falls through to the type error.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= max) return n;
        return error(fmt::format("field `{}`: {} is out of range", field, n));
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        // The sign is tested before the cast, since a negative number cast to unsigned would
        // become a huge one.
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
        return error(fmt::format("field `{}`: {} is out of range", field, n));
    }
    return wrong_type(field, "a whole number");
}

Read<std::vector<std::string>> read_strings(const json& v, std::string_view field) {
    if (!v.is_array()) return wrong_type(field, "an array of strings");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& element : v) {
        if (!element.is_string()) return wrong_type(field, "an array of strings");
        out.push_back(element.get<std::string>());
    }
    return out;
}

Read<ActionKind> kind_of_name(std::string_view name) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == name) return static_cast<ActionKind>(i);
    }
    return error(fmt::format("unknown action type \"{}\"", name));
}

// "key", or {"key": null}.
Read<ActionKind> read_kind(const json& v) {
    if (v.is_string()) return kind_of_name(v.get_ref<const std::string&>());
    // The size test comes before begin() is read, so an empty object is never dereferenced.
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return kind_of_name(v.begin().key());
    return wrong_type("type", "an action type name");
}

Read<Phrases> read_phrases(const json& v) {
    // With no required fields, {} and [] are both accepted and give two empty lists;
    // parse_elements later drops a command whose lists are both empty.
    auto record = RecordView::of(v, "phrases", kPhrasesFields, 0);
    if (!record) return error(record.error());
    Phrases phrases;
    if (const json* ru = record->field(0)) {
        auto list = read_strings(*ru, "ru");
        if (!list) return error(list.error());
        phrases.ru = std::move(*list);
    }
    if (const json* en = record->field(1)) {
        auto list = read_strings(*en, "en");
        if (!list) return error(list.error());
        phrases.en = std::move(*list);
    }
    return phrases;
}

// Calls itself for the steps, so a step may hold steps of its own, and error texts nest: "step 0:
// step 2: missing field `type`". The kind is not checked against the other fields here; a "key"
// action with steps is read as given. Absent fields keep the defaults of Action, but an explicit
// null is a type error.
Read<Action> read_action(const json& v) {
    auto record = RecordView::of(v, "action", kActionFields, kActionRequired);
    if (!record) return error(record.error());
    Action action;
    auto kind = read_kind(*record->field(0));
    if (!kind) return error(kind.error());
    action.type = *kind;
    if (const json* target = record->field(1)) {
        auto text = read_string(*target, "target");
        if (!text) return error(text.error());
        action.target = std::move(*text);
    }
    if (const json* steps = record->field(2)) {
        if (!steps->is_array()) return wrong_type("steps", "an array of actions");
        for (std::size_t i = 0; i < steps->size(); ++i) {
            auto step = read_action((*steps)[i]);
            if (!step) return error(fmt::format("step {}: {}", i, step.error()));
            action.steps.push_back(std::move(*step));
        }
    }
    // The limit passed to read_unsigned makes the narrowing casts below lossless; 4294967296 is
    // refused, not wrapped to 0.
    constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
    if (const json* repeat = record->field(3)) {
        auto n = read_unsigned(*repeat, "repeat", kU32Max);
        if (!n) return error(n.error());
        action.repeat = static_cast<std::uint32_t>(*n);
    }
    if (const json* delay = record->field(4)) {
        auto n = read_unsigned(*delay, "delay_ms", kU32Max);
        if (!n) return error(n.error());
        action.delay_ms = static_cast<std::uint32_t>(*n);
    }
    return action;
}

// Phrases without white space at either end; empty ones dropped.
std::vector<std::string> trimmed_phrases(const std::vector<std::string>& phrases) {
    std::vector<std::string> out;
    for (const auto& phrase : phrases) {
        const auto trimmed = text::trim(phrase);
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

// Indexes of the top-level array elements in which some object repeats a key.
class DuplicateKeyFinder {
public:
    bool operator()(int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            // One key set per open object, so the same key in an outer and a nested object is not
            // a repeat.
            case json::parse_event_t::object_start: keys_.emplace_back(); break;
            case json::parse_event_t::object_end:
                // The set goes before the value is counted, leaving the enclosing object's set on
                // top for its remaining keys.
                keys_.pop_back();
                finish_value(depth);
                break;
            case json::parse_event_t::array_end: finish_value(depth); break;
            case json::parse_event_t::value: finish_value(depth); break;
            case json::parse_event_t::key:
                // `element_` is still the index of the element being read, because it advances
                // only when that element ends. In [{"id":"a","id":"b"},5] the second "id" marks
                // element 0, and the closing brace moves the index to 1. A repeat deep inside a
                // command's steps marks the whole command.
                if (!keys_.empty() && !keys_.back().insert(parsed.get<std::string>()).second) {
                    malformed_.insert(element_);
                }
                break;
            case json::parse_event_t::array_start: break;
        }
        // Returning false would make the parser discard the value, and the counted indexes would
        // no longer fit those of the finished array.
        return true;
    }
    bool malformed(std::size_t element) const { return malformed_.contains(element); }

private:
    // A value that ends at depth 1 is one whole element of the top-level array.
    void finish_value(int depth) {
        // The parser reports a container's end at the depth of its parent, so scalars, objects and
        // arrays directly in the top-level array all arrive here with depth 1.
        if (depth == 1) ++element_;
    }
    std::vector<std::set<std::string>> keys_;
    std::set<std::size_t> malformed_;
    std::size_t element_ = 0;
};

std::vector<VoiceCommand> parse_elements(const json& value, const DuplicateKeyFinder* duplicates) {
    std::vector<VoiceCommand> accepted;
    // Anything but an array, null included, counts as an empty list.
    if (!value.is_array()) return accepted;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A marked element is not read at all; it takes the same path as a record that failed to
        // parse.
        auto command = (duplicates && duplicates->malformed(i)) ? Read<VoiceCommand>(error("a key is given twice"))
                                                                 : read_voice_command(value[i]);
        if (!command) {
            log::debug(kLogTarget, "voice_commands: skipping malformed entry: {}", command.error());
            continue;
        }
        // Trimming must come before the test for emptiness, so that a phrase of spaces alone does
        // not keep a command in the list.
        command->phrases.ru = trimmed_phrases(command->phrases.ru);
        command->phrases.en = trimmed_phrases(command->phrases.en);
        if (command->phrases.ru.empty() && command->phrases.en.empty()) {
            log::debug(kLogTarget, "voice_commands: dropping {} — no non-empty phrases after trim", command->id);
            continue;
        }
        // An id is claimed only by an entry that passed the earlier checks. If the first "a" has
        // blank phrases and the second has real ones, the second is kept.
        if (!ids.insert(command->id).second) {
            log::debug(kLogTarget, "voice_commands: dropping duplicate id {} (keeping first occurrence)", command->id);
            continue;
        }
        accepted.push_back(std::move(*command));
    }
    return accepted;
}

}  // namespace

// Indexes the table unchecked, so `kind` must be one of the named enumerators.
std::string_view action_kind_name(ActionKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

tl::expected<VoiceCommand, std::string> read_voice_command(const nlohmann::json& value) {
    // A record in which the settings file repeats a key was marked when the
    // file was read (the parsed value keeps only one of the values).
    if (value.is_object() && value.contains(settings_json::kRepeatedKeyMarker)) return error("a key is given twice");
    auto record = RecordView::of(value, "command", kCommandFields, kCommandRequired);
    if (!record) return error(record.error());
    VoiceCommand command;
    auto id = read_string(*record->field(0), "id");
    if (!id) return error(id.error());
    command.id = std::move(*id);
    auto enabled = read_bool(*record->field(1), "enabled");
    if (!enabled) return error(enabled.error());
    command.enabled = *enabled;
    auto phrases = read_phrases(*record->field(2));
    if (!phrases) return error(fmt::format("field `phrases`: {}", phrases.error()));
    command.phrases = std::move(*phrases);
    auto action = read_action(*record->field(3));
    if (!action) return error(fmt::format("field `action`: {}", action.error()));
    command.action = std::move(*action);
    // Null counts as absent here, unlike in the other optional fields. In the array form this lets
    // a record skip the cooldown and still give `confirm`: ["a", true, {"en": ["notes"]}, {"type":
    // "key"}, null, true].
    if (const json* cooldown = record->field(4); cooldown && !cooldown->is_null()) {
        auto n = read_unsigned(*cooldown, "cooldown_ms", std::numeric_limits<std::uint64_t>::max());
        if (!n) return error(n.error());
        command.cooldown_ms = *n;
    }
    if (const json* confirm = record->field(5)) {
        auto flag = read_bool(*confirm, "confirm");
        if (!flag) return error(flag.error());
        command.confirm = *flag;
    }
    if (const json* apps = record->field(6)) {
        auto list = read_strings(*apps, "apps");
        if (!list) return error(list.error());
        command.apps = std::move(*list);
    }
    return command;
}

std::vector<VoiceCommand> parse_voice_commands(const nlohmann::json& value) { return parse_elements(value, nullptr); }

std::vector<VoiceCommand> parse_voice_commands_text(std::string_view text) {
    DuplicateKeyFinder duplicates;
    // The finder is captured by reference because the parser takes the callback by value; a finder
    // passed directly would be copied and its marks lost.
    json value = json::parse(
        text, [&duplicates](int depth, json::parse_event_t event, json& parsed) { return duplicates(depth, event, parsed); },
        /*allow_exceptions=*/false);
    // With exceptions off, text that is not valid JSON gives a discarded value, which is answered
    // with an empty list and no log line.
    if (value.is_discarded()) return {};
    return parse_elements(value, &duplicates);
}

}  // namespace brimvale::engine::voice_commands
