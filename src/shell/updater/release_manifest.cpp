/*
 * Reads a release manifest from JSON text and refuses it with a readable reason as soon as a
 * needed field is missing or malformed. The version is settled first, then the optional notes and
 * date, and last the package entry, taken either from the target's object under "platforms" or
 * from the top level. The result owns copies of its texts, so it outlives the parsed JSON.
 */
#include "shell/updater/release_manifest.hpp"

#include "json_limits.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace brimvale::shell::updater {
namespace {

constexpr int kMaxMonth = 12;
constexpr int kMaxHour = 23;
constexpr int kMaxMinute = 59;
constexpr int kMaxSecond = 60;  // a leap second
constexpr int kMaxOffsetHour = 23;

// `month` must be 1 to 12, as it indexes the table; date_time_problem tests the month before it
// calls this. 2024 and 2000 give February 29 days, 1900 gives 28.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

tl::expected<ReleaseManifest, std::string> invalid(std::string_view why) {
    return tl::unexpected(fmt::format("{}: {}", kInvalidReleaseJson, why));
}

// A missing field and one of another type both give null. The pointer leads into `object` and is
// valid only as long as that is.
const nlohmann::json* string_field(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

std::optional<std::string> date_time_problem(std::string_view text) {
    static const std::regex kShape(
        R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-](\d{2}):(\d{2}))$)");
    std::cmatch m;
    if (!std::regex_match(text.data(), text.data() + text.size(), m, kShape)) {
        return fmt::format("expected an RFC 3339 date-time such as 2026-01-31T12:00:00Z, got \"{}\"", text);
    }
    // The pattern limits these groups to two or four digits, so stoi neither overflows nor meets a
    // non-digit.
    const auto number = [&m](int group) { return std::stoi(m[group].str()); };
    const int year = number(1);
    const int month = number(2);
    if (month < 1 || month > kMaxMonth) return fmt::format("month {} is out of range", month);
    const int day = number(3);
    if (day < 1 || day > days_in_month(year, month)) return fmt::format("day {} is out of range", day);
    if (number(4) > kMaxHour) return fmt::format("hour {} is out of range", number(4));
    if (number(5) > kMaxMinute) return fmt::format("minute {} is out of range", number(5));
    if (number(6) > kMaxSecond) return fmt::format("second {} is out of range", number(6));
    // Groups 9 and 10 take part only for a numeric offset. With "Z" they are empty and stoi would
    // throw, so `matched` is tested first.
    if (m[9].matched && (number(9) > kMaxOffsetHour || number(10) > kMaxMinute)) {
        return std::string("the time zone offset is out of range");
    }
    return std::nullopt;
}

tl::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view body, std::string_view target) {
    const auto json = parse_json_or_discarded(body);
    if (json.is_discarded() || !json.is_object()) return tl::unexpected(std::string(kInvalidReleaseJson));

    const auto* version = string_field(json, "version");
    // "name" stands in when "version" is absent or not a text.
    if (!version) version = string_field(json, "name");
    if (!version) return invalid("no `version`");
    std::string_view version_text = version->get_ref<const std::string&>();
    // "v1.4.0" becomes "1.4.0"; just one lower-case letter is removed.
    if (version_text.starts_with('v')) version_text.remove_prefix(1);
    const auto parsed = page_context::SemanticVersion::parse(version_text);
    if (!parsed) return invalid(fmt::format("`version` \"{}\" is not a semantic version", version_text));

    ReleaseManifest manifest;
    manifest.version = *parsed;
    manifest.version_text = std::string(version_text);
    if (const auto* notes = string_field(json, "notes")) manifest.notes = notes->get<std::string>();
    // A null date counts as absent, but a date that is present and malformed refuses the whole
    // manifest, unlike notes of a wrong type, which are dropped.
    if (const auto it = json.find("pub_date"); it != json.end() && !it->is_null()) {
        if (!it->is_string()) return tl::unexpected(fmt::format("{}expected a text", kInvalidPubDatePrefix));
        if (auto problem = date_time_problem(it->get_ref<const std::string&>())) {
            return tl::unexpected(fmt::format("{}{}", kInvalidPubDatePrefix, *problem));
        }
        manifest.pub_date = it->get<std::string>();
    }

    // Without "platforms" the top level itself holds the address and signature. Once "platforms"
    // is there, a missing target is an error and the top level is no longer consulted.
    const nlohmann::json* entry = &json;
    if (const auto platforms = json.find("platforms"); platforms != json.end()) {
        const auto it = platforms->is_object() ? platforms->find(std::string(target)) : platforms->end();
        if (!platforms->is_object() || it == platforms->end() || !it->is_object()) {
            return tl::unexpected(
                fmt::format("the platform `{}` was not found in the response `platforms` object", target));
        }
        entry = &*it;
    }
    const auto* url = string_field(*entry, "url");
    const auto* signature = string_field(*entry, "signature");
    if (!url || !signature) return invalid(fmt::format("no `url` and `signature` for `{}`", target));
    // The comparison is case-sensitive, so the scheme must be written in lower case.
    if (!url->get_ref<const std::string&>().starts_with("https://")) {
        return tl::unexpected(fmt::format("The update package address must use https: {}", url->get<std::string>()));
    }
    manifest.url = url->get<std::string>();
    manifest.signature = signature->get<std::string>();
    return manifest;
}

}  // namespace brimvale::shell::updater
