#pragma once
// Reduced forms of links for logs and audit lines: a link can carry a user
// name and password, access tokens in its query, or private paths, none of
// which belong in a log.

#include <string>
#include <string_view>

#include "engine/http/http_common.hpp"

namespace brimvale::engine::voice_commands {

// The reduced origin form is the shared one of the HTTP layer.
using http::url_origin_for_log;

// `url` without the "user[:password]@" part of its authority; other links
// come back unchanged.
std::string without_url_user_info(std::string_view url);

}  // namespace brimvale::engine::voice_commands
