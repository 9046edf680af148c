#pragma once
// The ordered addresses one file is fetched from (the model hub and the
// maker's mirror, as `model_download_source` chooses) and the rule for moving
// from a failed source to the next.

#include "app_error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::models::download {

// "<mirror base>/<owner>/<name>/resolve/<rest>" for a hub file address
// "<hub base>/<owner>/<name>/resolve/<rest>"; nothing for any other address.
std::optional<std::string> mirror_url_for(std::string_view url);

// The addresses to try, never empty: "mirror" puts the mirror first,
// "huggingface" tries the hub only, anything else the hub then the mirror.
std::vector<std::string> download_candidates(const std::string& url, std::string_view source);
// The same with the `model_download_source` setting (default "auto").
std::vector<std::string> download_candidates(const std::string& url);

// False for a cancellation and a full disk (by kind or by their texts);
// true for every other failure.
bool should_try_next_source(const AppError& error);

}  // namespace brimvale::engine::models::download
