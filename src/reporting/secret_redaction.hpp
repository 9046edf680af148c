#pragma once
// Secrets must never leave the machine in a report, a feedback message or a
// diagnostics text: the stored API keys, wherever they appear (a provider's
// error body quoted in a message may echo one), and the user information
// and the query and fragment values of any URL ("https://user:pw@host/?key=…").

#include <string>
#include <string_view>
#include <vector>

namespace brimvale::reporting {

// A stored value shorter than this is not treated as a secret: it would
// match ordinary words and the interface's masked "****" form.
inline constexpr std::size_t kMinSecretLength = 8;

// Every occurrence of each of `secrets` (those of kMinSecretLength bytes or
// more; longer ones first, so a key that contains another goes whole)
// becomes "[redacted]"; the rest of the text stays as it is.
std::string redact_secret_values(std::string_view text, const std::vector<std::string>& secrets);

// redact_secret_values, and then every URL's user information and query and
// fragment values become "[redacted]" too.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);

// The values of the secret settings as stored now (the system's secret store
// first, settings.json after), at least kMinSecretLength bytes long.
std::vector<std::string> stored_secrets();

// redact_secrets over stored_secrets().
std::string redact_stored_secrets(std::string_view text);

}  // namespace brimvale::reporting
