#include "text/utf8.hpp"

#include <utf8proc.h>

namespace brimvale::utf8 {

bool is_valid(std::string_view text) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t code_point = 0;
        // Refuses stray continuation bytes, overlong forms, surrogates and
        // anything above U+10FFFF.
        const utf8proc_ssize_t used = utf8proc_iterate(p, left, &code_point);
        if (used <= 0) return false;
        p += used;
        left -= used;
    }
    return true;
}

}  // namespace brimvale::utf8
