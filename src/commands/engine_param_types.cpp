/*
 * Refuses engine-command parameters whose JSON type does not match a small constexpr table. The
 * check walks the table, takes the rows of the given command, looks up each row's key in the
 * parameters and returns the first mismatch as a Command error. It holds no state and changes
 * nothing.
 */
#include "commands/engine_param_types.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace brimvale::commands {
namespace {

using engine::router::EngineCommand;
using Json = nlohmann::json;

enum class ParamType { Boolean, StringOrNull };

struct TypedParam {
    EngineCommand command;
    std::string_view key;
    ParamType type;
};

// A command may have several rows, as SearchHistory does, so the walk goes on after a row that
// matches. A pair not listed here is not checked.
constexpr std::array<TypedParam, 8> kTypedParams = {{
    {EngineCommand::SetE2eMode, "active", ParamType::Boolean},
    {EngineCommand::SetWizardActive, "active", ParamType::Boolean},
    {EngineCommand::SetActiveProfile, "id", ParamType::StringOrNull},
    {EngineCommand::GetHistory, "starred_only", ParamType::Boolean},
    {EngineCommand::SearchHistory, "starred_only", ParamType::Boolean},
    {EngineCommand::ClearHistory, "delete_files", ParamType::Boolean},
    {EngineCommand::TestRemoteServer, "disable_ssl", ParamType::Boolean},
    {EngineCommand::SearchHistory, "query", ParamType::StringOrNull},
}};

bool has_type(const Json& value, ParamType type) {
    switch (type) {
        // No conversion is tried: 0, 1 and "true" are no booleans.
        case ParamType::Boolean: return value.is_boolean();
        case ParamType::StringOrNull: return value.is_string() || value.is_null();
    }
    return false;
}

// The text for StringOrNull names only the string, though `has_type` accepts null as well.
std::string_view type_name(ParamType type) {
    return type == ParamType::Boolean ? "a boolean" : "a string";
}

}  // namespace

AppResult<void> check_engine_param_types(EngineCommand command, const Json& params) {
    if (!params.is_object()) return {};
    for (const auto& p : kTypedParams) {
        if (p.command != command) continue;
        const auto it = params.find(p.key);
        if (it == params.end() || has_type(*it, p.type)) continue;
        return tl::unexpected(AppError::command(fmt::format("invalid argument '{}' of command '{}': expected {}", p.key,
                                                            engine::router::engine_command_name(command),
                                                            type_name(p.type))));
    }
    return {};
}

}  // namespace brimvale::commands
