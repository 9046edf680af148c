#pragma once
// Semantic versions (major.minor.patch[-pre-release][+build]) and their
// precedence: the build part is ignored, a pre-release ranks below its
// release, pre-release identifiers compare numerically when both are digits
// and by bytes otherwise.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::page_context {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers; empty: a release
    std::vector<std::string> build;        // ignored by comparisons

    // Nothing for text that is not a semantic version (leading zeros in a
    // number, empty identifiers, characters outside [0-9A-Za-z-]).
    static std::optional<SemanticVersion> parse(std::string_view text);

    std::strong_ordering operator<=>(const SemanticVersion& other) const;
    bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

}  // namespace brimvale::page_context
