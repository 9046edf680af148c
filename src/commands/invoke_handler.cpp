#include "commands/invoke_handler.hpp"

#include "data_paths.hpp"

#include <string_view>

namespace brimvale::commands {

bool handle_invoke(shell::Invocation& invocation) {
    const std::string_view cmd = invocation.cmd;
    if (cmd == "is_portable") {
        invocation.respond(shell::Json(data_paths::is_portable()));
        return true;
    }
    return false;
}

}  // namespace brimvale::commands
