#pragma once
// The words for an exception caught where a task or a command ends, so that
// no library's own text ("std::...", "bad_alloc", "[json.exception...")
// reaches an answer, an event or a notice.

#include <exception>
#include <string>
#include <string_view>

namespace brimvale {

// "out of memory" for std::bad_alloc, a JSON library exception as
// json_fault_text words it, the text of a plain std::runtime_error (the
// program's own words) unless it names a library function ("a::b"), and
// "an unexpected internal error" for any other.
// The exception's own text is logged as an error under `log_target`.
std::string exception_text(const std::exception& e, std::string_view log_target);

}  // namespace brimvale
