#include "perf_test/word_error_rate.hpp"

#include "text/unicode_text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstddef>

namespace brimvale::perf_test {

namespace ut = text;

std::vector<std::string> normalize_words(std::string_view text) {
    std::string mapped;
    mapped.reserve(text.size());
    for (const auto& ch : ut::decode(text)) {
        if (ch.valid && (ut::is_alphabetic(ch.value) || ut::is_numeric(ch.value))) {
            // The simple mapping is the first character of the full one
            // (capital I with dot above maps to a plain i).
            ut::append_utf8(mapped, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(ch.value))));
        } else if (ch.valid && ut::is_white_space(ch.value)) {
            ut::append_utf8(mapped, ch.value);
        } else {
            mapped.push_back(' ');
        }
    }
    return ut::split_words_owned(mapped);
}

float word_error_rate(std::string_view reference, std::string_view hypothesis) {
    const auto ref = normalize_words(reference);
    const auto hyp = normalize_words(hypothesis);
    if (ref.empty()) return hyp.empty() ? 0.0f : 1.0f;
    if (hyp.empty()) return 1.0f;

    // Two rows as long as the shorter list; the longer list drives the rows.
    const auto& longer = ref.size() >= hyp.size() ? ref : hyp;
    const auto& shorter = ref.size() >= hyp.size() ? hyp : ref;
    std::vector<std::size_t> above(shorter.size() + 1);
    std::vector<std::size_t> row(shorter.size() + 1);
    for (std::size_t j = 0; j <= shorter.size(); ++j) above[j] = j;
    for (std::size_t i = 1; i <= longer.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= shorter.size(); ++j) {
            const std::size_t substitution = above[j - 1] + (longer[i - 1] == shorter[j - 1] ? 0 : 1);
            row[j] = std::min({above[j] + 1, row[j - 1] + 1, substitution});
        }
        std::swap(above, row);
    }
    return static_cast<float>(above[shorter.size()]) / static_cast<float>(ref.size());
}

}  // namespace brimvale::perf_test
