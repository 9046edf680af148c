#pragma once
// Credentials inside URL settings: a password in the user part
// ("https://user:pass@host") or a secret in the query ("?token=…"). They are
// shown, announced, exported and logged masked, as API keys are; a masked
// URL written back unchanged keeps the stored one, so a settings form that
// round-trips its values never replaces a password with the mask.

#include <string>
#include <string_view>

namespace brimvale::url_credentials {

// The settings whose value is a URL that may carry credentials.
bool is_url_setting_key(std::string_view key);

// `url` with the password of its user part and the values of its secret
// query parameters (token, access_token, api_key, apikey, key, password,
// secret, sig, signature; any case) replaced by "****". Other text unchanged.
std::string mask_url_credentials(std::string_view url);

// `incoming` unless it is the masked form of `stored` (and differs from it),
// in which case `stored`.
std::string keep_stored_url_if_masked(std::string_view incoming, std::string_view stored);

}  // namespace brimvale::url_credentials
