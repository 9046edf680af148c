/*
 * Parses version text from the back, cutting off the build part, then the pre-release part, and
 * then reading the three numbers that remain. Comparison goes the other way, from the major number
 * down to the pre-release identifiers, and stops at the first difference. Parsing checks
 * identifiers strictly, and the comparison relies on that when it orders digit strings by length.
 */
#include "page_context/semantic_version.hpp"

#include <algorithm>
#include <charconv>

namespace brimvale::page_context {
namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    // A lone "0" is valid but "01" isn't. A number beyond 64 bits, such as 18446744073709551616,
    // passes this test and is refused by the `from_chars` error below.
    if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool numeric_without_zeros) {
    std::vector<std::string> identifiers;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        const bool valid_chars = std::all_of(part.begin(), part.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        });
        // Empty parts cover doubled, leading and trailing dots: for "rc." the last round starts at
        // the end of the text and finds nothing.
        if (part.empty() || !valid_chars) return std::nullopt;
        // Applies to pre-release parts only and just to all-digit ones: "01" is refused there,
        // "rc01" is accepted, and build metadata may hold "001".
        if (numeric_without_zeros && all_digits(part) && part.size() > 1 && part.front() == '0') return std::nullopt;
        identifiers.emplace_back(part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return identifiers;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_numeric = all_digits(a);
    const bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        // Working on the digits as text avoids any overflow, as identifiers have no length limit.
        // "9" is below "10" because it is shorter; equal lengths compare digit by digit.
        if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
        return a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    SemanticVersion version;
    // The build part must go first because it may contain hyphens: in "1.0.0+a-b" the hyphen would
    // otherwise start a pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = parse_identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        version.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    const auto first = text.find('.');
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto major = parse_number(text.substr(0, first));
    const auto minor = parse_number(text.substr(first + 1, second - first - 1));
    const auto patch = parse_number(text.substr(second + 1));
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
    if (const auto c = major <=> other.major; c != 0) return c;
    if (const auto c = minor <=> other.minor; c != 0) return c;
    if (const auto c = patch <=> other.patch; c != 0) return c;
    if (pre_release.empty() || other.pre_release.empty()) {
        // false orders before true, so the side that has a pre-release is the lesser one; two
        // releases are equal.
        return pre_release.empty() <=> other.pre_release.empty();
    }
    const auto common = std::min(pre_release.size(), other.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (const auto c = compare_identifier(pre_release[i], other.pre_release[i]); c != 0) return c;
    }
    // With all shared identifiers equal, the longer list ranks higher: "alpha" is below "alpha.1".
    return pre_release.size() <=> other.pre_release.size();
}

}  // namespace brimvale::page_context
