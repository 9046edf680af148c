/*
 * Checks settings values first against the rules of a JSON schema and then against rules written
 * in code. The checks for one value, a batch and an import share one path: load the schema, take
 * its `properties`, look up the key, run validate_setting_value, then check_builtin_rules. They
 * differ in how they treat unknown keys and in whether the first violation ends the work. The kept
 * schema and two installable callbacks share one mutex-guarded state; a callback is copied out
 * under the mutex and called after it is released.
 */
#include "engine/settings/settings_schema.hpp"

#include "json_limits.hpp"

#include "engine/audio/feedback_sounds.hpp"

#include "engine/settings/models_folder_check.hpp"
#include "file_access/models_folder_rules.hpp"

#include "platform/file_system.hpp"
#include "data/resource_path.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

namespace brimvale::engine::settings {
namespace {

constexpr auto kSchemaFile = "settings.schema.json";

// `lock` guards the other three members. It is a plain std::mutex, so code holding it must not
// call a function here that takes it again, such as load_settings_schema.
struct SchemaState {
    std::mutex lock;
    std::optional<Json> kept;
    std::function<bool(const std::string&)> llm_catalog_lookup;
    std::function<std::optional<std::string>(const Json&)> voice_command_reader;
};

// Built on first use, so an installer called during another unit's static initialisation still
// finds a constructed mutex.
SchemaState& state() {
    static SchemaState s;
    return s;
}

// Settings keys that name a speech model.
bool is_speech_model_key(std::string_view key) {
    return key == "model_size" || key == "whisper_model" || key == "parakeet_model" || key == "gigaam_model";
}

std::string debug_string(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Numbers fall into three classes that never compare equal to each other:
// non-negative integers, negative integers, floating point (1 and 1.0 differ).
int number_class(const Json& n) {
    if (n.is_number_float()) return 2;
    // A non-negative integer may be held signed or unsigned, depending on how the value was made.
    // Both forms land in class 0, so they can still equal each other.
    if (n.is_number_unsigned()) return 0;
    return n.get<std::int64_t>() < 0 ? 1 : 0;
}

// Numbers are compared before the type() test, because a signed 5 and an unsigned 5 differ in
// type() and would be refused there. Against an enum of [1, 2] the value 1 is found but 1.0 is
// not, since their classes are 0 and 2.
bool json_equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        const int ca = number_class(a);
        if (ca != number_class(b)) return false;
        if (ca == 2) return a.get<double>() == b.get<double>();
        if (ca == 1) return a.get<std::int64_t>() == b.get<std::int64_t>();
        // Class 0 is read as unsigned so that integers above the int64 range keep their value.
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        // Equal sizes and each key of `a` present in `b` prove that the key sets match, so `b`
        // needs no pass of its own.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

// Reads a length bound. A missing, negative, floating-point or non-numeric bound gives nothing,
// and the caller then skips that rule instead of refusing the value.
std::optional<std::uint64_t> non_negative_integer(const Json& property, const char* keyword) {
    auto it = property.find(keyword);
    if (it == property.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// Unicode scalar values of UTF-8 text (continuation bytes are not counted).
std::uint64_t scalar_count(const std::string& text) {
    // Example: "né" is the bytes 6E C3 A9; A9 starts with the bits 10 and is skipped, so the count
    // is 2.
    std::uint64_t count = 0;
    for (const unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// Shortest decimal form of a bound or value: 5 for 5.0, 0.5 for 0.5.
std::string shortest(double v) { return fmt::format("{}", v); }

const Json* schema_properties(const Json& schema) {
    if (!schema.is_object()) return nullptr;
    auto it = schema.find("properties");
    if (it == schema.end()) return nullptr;
    return &*it;
}

// The answer points into `schema`, as does what property_for finds through it, so the caller must
// keep its schema alive while it uses either.
AppResult<const Json*> properties_of(const Json& schema) {
    const Json* props = schema_properties(schema);
    if (!props) return tl::unexpected(AppError::settings("Schema has no 'properties' field"));
    return props;
}

// A `properties` value that is not an object acts like one without keys: the single and batch
// checks then report the key as unknown, while an import skips its schema rules.
const Json* property_for(const Json& properties, const std::string& key) {
    if (!properties.is_object()) return nullptr;
    auto it = properties.find(key);
    return it == properties.end() ? nullptr : &*it;
}

}  // namespace

// Answers a copy, so no caller holds a reference into the shared state. The mutex is free during
// the read and parse; two first callers may therefore both read the resource, and both then answer
// the schema that was stored first.
AppResult<Json> load_settings_schema() {
    {
        std::lock_guard hold(state().lock);
        if (state().kept) return *state().kept;
    }
    const auto path = resolve_resource_path(kSchemaFile);
    auto text = platform::file_system().read_file(path);
    if (!text) {
        return tl::unexpected(AppError::settings(
            fmt::format("Failed to read settings.schema.json at {}: {}", path.string(), text.error().message())));
    }
    auto read = parse_json_text(*text, "brimvale_lib::engine::settings::schema");
    if (!read) return tl::unexpected(AppError::settings(fmt::format("Failed to parse settings.schema.json: {}", read.error())));
    Json parsed = std::move(*read);
    std::lock_guard hold(state().lock);
    if (!state().kept) state().kept = std::move(parsed);  // a racing first keeper wins
    return *state().kept;
}

// The cut drops the whole last character when it is not ASCII, even if it fitted. Example: with a
// two-byte character at offsets 199 and 200, the resize leaves its lead byte, which is popped, so
// 199 bytes remain before the ellipsis. The ellipsis comes on top of the limit.
std::string json_debug(const Json& value) {
    std::string full = json_debug_uncut(value);
    if (full.size() <= kMaxDebugValueBytes) return full;
    full.resize(kMaxDebugValueBytes);
    // Never end inside a UTF-8 sequence.
    while (!full.empty() && (static_cast<unsigned char>(full.back()) & 0xC0) == 0x80) full.pop_back();
    if (!full.empty() && static_cast<unsigned char>(full.back()) >= 0xC0) full.pop_back();
    return full + "…";
}

// Recurses through arrays and objects. Object keys come out in ascending order, as Json keeps
// them: {"b":1,"a":[true]} gives Object {"a": Array [Bool(true)], "b": Number(1)}.
std::string json_debug_uncut(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "Null";
        case Json::value_t::boolean: return value.get<bool>() ? "Bool(true)" : "Bool(false)";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return fmt::format("Number({})", value.dump());
        case Json::value_t::string: return fmt::format("String({})", debug_string(value.get<std::string>()));
        case Json::value_t::array: {
            std::string out = "Array [";
            bool first = true;
            for (const auto& e : value) {
                if (!first) out += ", ";
                first = false;
                out += json_debug_uncut(e);
            }
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "Object {";
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += debug_string(it.key()) + ": " + json_debug_uncut(it.value());
            }
            return out + "}";
        }
        // Only binary and discarded values get this far.
        default: return value.dump();
    }
}

bool value_matches_type(const Json& value, std::string_view type_name) {
    if (type_name == "null") return value.is_null();
    if (type_name == "boolean") return value.is_boolean();
    if (type_name == "integer") return value.is_number_integer();  // unsigned counts; floats never
    if (type_name == "number") return value.is_number();
    if (type_name == "string") return value.is_string();
    if (type_name == "array") return value.is_array();
    if (type_name == "object") return value.is_object();
    return true;
}

// Tests enum, type, items and then bounds or length, and answers at the first failure. A property
// that is not an object, such as `true`, carries no rules here and accepts the value.
std::optional<std::string> validate_setting_value(const std::string& key, const Json& value, const Json& property) {
    if (!property.is_object()) return std::nullopt;

    // An enum decides alone: a match accepts the value without looking at the type or bounds, and
    // no match refuses it. An `enum` that is not an array is ignored.
    if (auto e = property.find("enum"); e != property.end() && e->is_array()) {
        for (const auto& allowed : *e)
            if (json_equal(allowed, value)) return std::nullopt;
        std::string list = "[";
        bool first = true;
        for (const auto& allowed : *e) {
            if (!first) list += ", ";
            first = false;
            list += json_debug(allowed);
        }
        list += "]";
        return fmt::format("'{}': value {} not in allowed values {}", key, json_debug(value), list);
    }

    const auto type = property.find("type");
    // Without `type` the check ends here, so items, bounds and lengths count only for a property
    // that also states a type.
    if (type == property.end()) return std::nullopt;
    const auto type_mismatch = [&] {
        return fmt::format("'{}': value {} does not match type {}", key, json_debug(value), json_debug(*type));
    };
    if (type->is_string()) {
        if (!value_matches_type(value, type->get<std::string>())) return type_mismatch();
    } else if (type->is_array()) {
        // One matching name is enough. With ["string", "null"], null passes here and then meets no
        // further rule, because it is neither array, number nor string.
        bool matched = false;
        for (const auto& name : *type)
            if (name.is_string() && value_matches_type(value, name.get<std::string>())) matched = true;
        if (!matched) return type_mismatch();
    }

    // Each element is checked by the same function under an extended name, so a fault in the third
    // element of `k` is reported as 'k[2]', and one nested deeper as 'k[2][0]'.
    if (auto items = property.find("items"); items != property.end() && value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto bad = validate_setting_value(fmt::format("{}[{}]", key, i), value[i], *items)) return bad;
        }
    }

    if (value.is_number()) {
        // Bounds are inclusive: with minimum 0 and maximum 1, both 0 and 1 pass, while 1.5 is
        // reported as above maximum 1. Comparison is in double, so integers beyond 2^53 may be
        // rounded first.
        const double v = value.get<double>();
        if (auto min = property.find("minimum"); min != property.end() && min->is_number() && min->get<double>() > v) {
            return fmt::format("'{}': {} below minimum {}", key, shortest(v), shortest(min->get<double>()));
        }
        if (auto max = property.find("maximum"); max != property.end() && max->is_number() && max->get<double>() < v) {
            return fmt::format("'{}': {} above maximum {}", key, shortest(v), shortest(max->get<double>()));
        }
    } else if (value.is_string()) {
        // Lengths are counted in Unicode scalar values, not bytes, so accented or Cyrillic text
        // gets the same allowance as ASCII.
        const std::uint64_t count = scalar_count(value.get<std::string>());
        if (auto max_len = non_negative_integer(property, "maxLength"); max_len && *max_len < count) {
            return fmt::format("'{}': length {} exceeds maxLength {}", key, count, *max_len);
        }
        if (auto min_len = non_negative_integer(property, "minLength"); min_len && *min_len > count) {
            return fmt::format("'{}': length {} below minLength {}", key, count, *min_len);
        }
    }
    return std::nullopt;
}

void set_local_llm_catalog_lookup(std::function<bool(const std::string& id)> lookup) {
    std::lock_guard hold(state().lock);
    state().llm_catalog_lookup = std::move(lookup);
}

// Other keys and non-string values pass untouched; a wrong type is left to the schema rules, which
// the single and batch checks run first.
AppResult<void> check_speech_model_setting(const std::string& key, const Json& value) {
    if (!is_speech_model_key(key) || !value.is_string()) return {};
    std::function<bool(const std::string&)> lookup;
    {
        std::lock_guard hold(state().lock);
        // Copied so that the call below runs without the mutex. A lookup that came back into this
        // code would otherwise block on a lock its own thread holds.
        lookup = state().llm_catalog_lookup;
    }
    const auto id = value.get<std::string>();
    if (lookup && lookup(id)) {
        return tl::unexpected(
            AppError::command(fmt::format("Refusing to set '{}' to LLM model id '{}' (not a speech model)", key, id)));
    }
    return {};
}

void set_voice_command_reader(std::function<std::optional<std::string>(const Json& element)> reader) {
    std::lock_guard hold(state().lock);
    state().voice_command_reader = std::move(reader);
}

// Stops at the first bad element and names its zero-based index. An empty array passes.
std::optional<std::string> check_voice_commands_list(const Json& value) {
    if (!value.is_array()) return std::string("voice_commands_list must be an array");
    std::function<std::optional<std::string>(const Json&)> reader;
    {
        std::lock_guard hold(state().lock);
        // Copied out once, so the whole list is judged by the same reader even if another is
        // installed meanwhile.
        reader = state().voice_command_reader;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        std::optional<std::string> error;
        if (reader) {
            error = reader(value[i]);
        } else if (!value[i].is_object()) {
            error = fmt::format("invalid type: {}, expected a voice command object", json_debug(value[i]));
        }
        if (error) return fmt::format("voice_commands_list[{}] is not a valid command: {}", i, *error);
    }
    return std::nullopt;
}

namespace {

// The rules the schema cannot say: speech-model keys, the custom model path
// and models folders.
AppResult<void> check_builtin_rules(const std::string& key, const Json& value) {
    // The first refusal ends the chain, so a caller gets at most one built-in error for a key.
    if (auto checked = check_speech_model_setting(key, value); !checked) return checked;
    if (auto checked = check_custom_model_path_setting(key, value); !checked) return checked;
    if (auto checked = check_llm_local_model_path_setting(key, value); !checked) return checked;
    if (auto checked = audio::check_feedback_sound_setting(key, value); !checked) return checked;
    return file_access::check_models_folder_setting(key, value);
}

}  // namespace

// An unknown key is refused before its value is looked at, and the built-in rules run only on a
// value the schema accepted.
AppResult<void> validate_setting_update(const std::string& key, const Json& value) {
    auto schema = load_settings_schema();
    if (!schema) return tl::unexpected(schema.error());
    auto props = properties_of(*schema);
    if (!props) return tl::unexpected(props.error());
    const Json* property = property_for(**props, key);
    if (!property) return tl::unexpected(AppError::command(fmt::format("Unknown setting key: '{}'", key)));
    if (auto violation = validate_setting_value(key, value, *property)) {
        return tl::unexpected(AppError::command(fmt::format("Validation failed: {}", *violation)));
    }
    return check_builtin_rules(key, value);
}

// Nothing is written here, so a failure at a later entry leaves no half-applied batch behind.
// Updates that are not an object pass unchecked once the schema has loaded.
AppResult<void> validate_settings_batch(const Json& updates) {
    auto schema = load_settings_schema();
    if (!schema) return tl::unexpected(schema.error());
    auto props = properties_of(*schema);
    if (!props) return tl::unexpected(props.error());
    if (!updates.is_object()) return {};
    for (auto it = updates.begin(); it != updates.end(); ++it) {
        const Json* property = property_for(**props, it.key());
        if (!property) return tl::unexpected(AppError::command(fmt::format("Unknown setting key: '{}'", it.key())));
        if (auto violation = validate_setting_value(it.key(), it.value(), *property)) {
            return tl::unexpected(
                AppError::command(fmt::format("Validation failed for '{}': {}", it.key(), *violation)));
        }
        if (auto checked = check_builtin_rules(it.key(), it.value()); !checked) return checked;
    }
    return {};
}

// Unlike the batch check, this one goes on after a violation so that the user sees all of them in
// one message. A single key can add two lines, one from its schema rules and one from the built-in
// rules.
AppResult<Json> validate_settings_import(const Json& imported) {
    auto schema = load_settings_schema();
    if (!schema) return tl::unexpected(schema.error());
    auto props = properties_of(*schema);
    if (!props) return tl::unexpected(props.error());
    std::vector<std::string> messages;
    if (imported.is_object()) {
        for (auto it = imported.begin(); it != imported.end(); ++it) {
            if (const Json* property = property_for(**props, it.key())) {
                if (auto violation = validate_setting_value(it.key(), it.value(), *property)) {
                    messages.push_back(*violation);
                }
            }
            // Outside the property test on purpose: a key the schema does not know still has to
            // keep the built-in rules.
            if (auto checked = check_builtin_rules(it.key(), it.value()); !checked) {
                messages.push_back(checked.error().display());
            }
        }
    }
    if (!messages.empty()) {
        return tl::unexpected(
            AppError::command(fmt::format("Import validation failed:\n{}", fmt::join(messages, "\n"))));
    }
    // Reached only when no message was collected, so a faulty command list is reported on its own,
    // after the other violations are gone.
    if (imported.is_object()) {
        if (auto list = imported.find("voice_commands_list"); list != imported.end()) {
            if (auto message = check_voice_commands_list(*list)) {
                return tl::unexpected(AppError::command(fmt::format("Import validation failed:\n{}", *message)));
            }
        }
    }
    // Copies the value out, because `props` points into the local `schema`, which ends with this
    // call.
    return **props;
}

// Clears all three members under one lock, so the next check reads the resource again and runs
// without callbacks until they are installed anew.
void reset_settings_schema_for_testing() {
    std::lock_guard hold(state().lock);
    state().kept.reset();
    state().llm_catalog_lookup = nullptr;
    state().voice_command_reader = nullptr;
}

}  // namespace brimvale::engine::settings
