#pragma once
// What a user can do about a failure, as a small closed set. Every error that
// reaches the interface carries one beside its text; the interface picks its
// wording by the code (and, where it words one error of its own, by the
// reason), never by the text.

#include <cstdint>
#include <optional>
#include <string_view>

namespace brimvale {

enum class ErrorCode : std::uint8_t {
    RefusedPath,      // a path the program will not read or write
    Busy,             // something already runs (a recording, a download, a load)
    NotFound,         // a file, model, task or device that is not there
    InvalidArgument,  // a value the caller can correct
    Unsupported,      // not available on this system or in this build
    Network,          // an outside server could not be reached
    Service,          // an outside service refused (authentication, quota, answer)
    Storage,          // the disk is full or a stored file is damaged
    Cancelled,        // the user stopped it
    Internal,         // a fault of the program itself
};

// The wire name of a code: "refused_path", "busy", "not_found",
// "invalid_argument", "unsupported", "network", "service", "storage",
// "cancelled", "internal".
std::string_view error_code_name(ErrorCode code);
// The code with that wire name, none for any other text.
std::optional<ErrorCode> error_code_from_name(std::string_view name);

}  // namespace brimvale
