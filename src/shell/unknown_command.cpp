#include "shell/shell.hpp"

namespace brimvale::shell {

std::string unknown_command_error(const std::string& cmd) {
    // Pages match this text, so it is built only here.
    return "command " + cmd + " not found";
}

}  // namespace brimvale::shell
