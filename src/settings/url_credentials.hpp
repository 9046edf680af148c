#pragma once
// Credentials inside URL settings: the user information ("https://user:pass@
// host", "https://TOKEN@host"), the values of the query and the fragment
// ("?api_key=…", "#access_token=…"), whatever their names or encodings, and
// those a path carries (";jsessionid=…" parameters, a "/bot<id>:<token>"
// segment). They
// leave the program masked (answers, events, exports, logs, reports), as API
// keys do, through mask_url_credentials alone; a masked part written back
// keeps the stored one, so a settings form that round-trips its values never
// replaces a password with the mask.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brimvale::url_credentials {

// What a masked part shows.
inline constexpr std::string_view kMask = "****";

// The settings whose value is a URL that may carry credentials.
bool is_url_setting_key(std::string_view key);

// `url` with its whole user information, the value of every query and
// fragment item ("name=value", or a bare "value") and of every path parameter
// (";name=value") replaced by `mask`, and a "bot<id>:<token>" path segment
// shown as "bot" and `mask`. Names, host, port and the rest of the path stay.
// A URL without a scheme ("user:pass@host/v1", "//user@host"), with leading
// blanks, or with one slash or backslashes after its scheme ("http:/u:p@h")
// is read the same way. Empty parts stay empty.
std::string mask_url_credentials(std::string_view url, std::string_view mask = kMask);

// `incoming` with every part that is exactly kMask (the user information, the
// value of a query or fragment item or of a path parameter, a bot token)
// taken back from the same part of `stored`: the same item name, counted in
// order; a bare item by its place among the bare items; a path's parts from
// the segment at the same place. A masked part `stored` lacks stays as sent.
std::string restore_masked_credentials(std::string_view incoming, std::string_view stored);

// The setting `key` with value `value` as it may leave the program: URL
// settings masked, and the `base_url` of every entry of `llm_provider_config`.
// Other settings unchanged.
nlohmann::json shown_setting_value(std::string_view key, const nlohmann::json& value);

// Every URL setting of the settings object `settings` masked in place.
void mask_url_settings(nlohmann::json& settings);

// What a write of `incoming` to `key` stores, given the value stored now:
// masked credentials of a URL setting (or of a provider's `base_url` in
// `llm_provider_config`) come back from `stored`; anything else is `incoming`.
nlohmann::json stored_setting_value(std::string_view key, const nlohmann::json& incoming,
                                    const nlohmann::json& stored);

}  // namespace brimvale::url_credentials
