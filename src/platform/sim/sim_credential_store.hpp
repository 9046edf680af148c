#pragma once
// Simulated secret store: an in-memory map that can be switched off.

#include "platform/credential_store.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brimvale::platform::sim {

class SimCredentialStore : public CredentialStore {
public:
    bool available() override;
    Result<void> check_entry(std::string_view service, std::string_view account) override;
    Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
    Result<void> write(std::string_view service, std::string_view account, std::string_view secret) override;
    Result<bool> remove(std::string_view service, std::string_view account) override;

    // Unavailable: available() is false and every call fails (entries are kept).
    void set_available(bool available);
    // Writes fail with this text until cleared (reads and deletes still work).
    void fail_writes(std::optional<std::string> error);
    // Entries as (service, account) -> secret.
    std::map<std::pair<std::string, std::string>, std::string> entries() const;

private:
    mutable std::mutex lock_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    bool available_ = true;
    std::optional<std::string> write_error_;
};

}  // namespace brimvale::platform::sim
