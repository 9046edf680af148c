#pragma once
// The system clipboard, as text.

#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The clipboard's text (UTF-8); nothing when it holds no text.
    virtual Result<std::optional<std::string>> text() = 0;

    // Replaces the clipboard's content with `utf8`. With `hidden` the content
    // is marked for clipboard managers not to keep it in their history.
    virtual Result<void> set_text(std::string_view utf8, bool hidden) = 0;

    // A counter that grows whenever anyone changes the clipboard; two equal
    // readings mean nothing was written in between.
    virtual Result<std::uint64_t> change_count() = 0;
};

}  // namespace brimvale::platform
