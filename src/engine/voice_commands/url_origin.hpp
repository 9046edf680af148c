#pragma once
// Reduced forms of links for logs and audit lines: a link can carry a user
// name and password, access tokens in its query, or private paths, none of
// which belong in a log.

#include <string>
#include <string_view>

namespace brimvale::engine::voice_commands {

// "<scheme>://<host>[:<port>]": user information, path, query and fragment
// removed; "<invalid-url>" when the text has no "://".
std::string url_origin_for_log(std::string_view url);

// `url` without the "user[:password]@" part of its authority; other links
// come back unchanged.
std::string without_url_user_info(std::string_view url);

}  // namespace brimvale::engine::voice_commands
