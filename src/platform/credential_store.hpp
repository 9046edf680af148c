#pragma once
// The system's secret store: one secret per (service, account).

#include "platform/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brimvale::platform {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // Whether a store is reachable now. Bounded: answers within a few seconds
    // even when the session bus or the store hangs, and false when there is
    // no session bus at all.
    virtual bool available() = 0;

    // Checks that an entry for (service, account) can exist: the step of
    // making an entry handle. Fails for names the store refuses (empty ones).
    virtual Result<void> check_entry(std::string_view service, std::string_view account) = 0;

    // The secret; nothing when there is no entry. An empty secret is a value.
    virtual Result<std::optional<std::string>> read(std::string_view service,
                                                    std::string_view account) = 0;

    virtual Result<void> write(std::string_view service, std::string_view account,
                               std::string_view secret) = 0;

    // True when an entry was deleted, false when there was none.
    virtual Result<bool> remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace brimvale::platform
