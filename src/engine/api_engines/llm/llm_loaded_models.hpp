#pragma once
// Which models a local LM Studio or Ollama server has loaded right now, for
// the "loaded" model strategy of post-processing. Every failure is
// "nothing"; the callers then use the configured model.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::api_engines::llm {

// One attempt, bounded by this.
inline constexpr auto kLoadedModelsTimeout = std::chrono::seconds(6);

// `base_url` without trailing slashes and then without a final "/v1":
// "http://localhost:1234/v1/" gives "http://localhost:1234".
std::string server_root_url(std::string_view base_url);

// Asks the server behind `base_url` which models it has loaded:
// "lmstudio" GET {root}/api/v0/models (with the key as for chat
// completions), "ollama" GET {root}/api/ps (no key); the ids in the
// server's order. Nothing for any other provider (no request), a failed
// send, a body that cannot be read or is not JSON, or an answer without the
// list; an empty list is an answer. The status is not looked at. Blocks for
// at most kLoadedModelsTimeout; a stop request on `stop` ends it early.
std::optional<std::vector<std::string>> fetch_loaded_model_ids(std::string_view provider, std::string_view base_url,
                                                               std::string_view api_key, std::stop_token stop = {});

}  // namespace brimvale::engine::api_engines::llm
