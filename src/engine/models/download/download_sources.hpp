#pragma once
// The ordered addresses one file is fetched from (the model hub and the
// maker's mirror, as `model_download_source` chooses) and the rule for moving
// from a failed source to the next.

#include "errors/app_error.hpp"

#include <cstddef>
#include <functional>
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

// False for a cancellation (by its code) and a full disk (by its kind); true
// for every other failure.
bool should_try_next_source(const AppError& error);

// How one attempt of a download failed; `slot_refused` when another
// download holds the slot, which ends the whole download at once.
struct AttemptFailure {
    AppError error;
    bool slot_refused = false;
};
using AttemptResult = tl::expected<void, AttemptFailure>;
inline AttemptFailure failed(AppError error) { return {std::move(error), false}; }

// Runs `attempt(n)` for n = 0 .. count - 1 until one succeeds: before every
// attempt after the first, `before_fallback(n)` tidies up and logs the
// fall-back. Stops at a refused slot or an error that should_try_next_source
// keeps from the next source, and answers the last error.
AppResult<void> try_sources_in_order(std::size_t count, const std::function<AttemptResult(std::size_t)>& attempt,
                                     const std::function<void(std::size_t)>& before_fallback);

}  // namespace brimvale::engine::models::download
