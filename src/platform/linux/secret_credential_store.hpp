#pragma once
// Secrets in the Secret Service (GNOME Keyring, KWallet and others) through
// libsecret. Each entry carries the attributes "service" and "account".
// Before any call the session bus is checked for the service (owned, or
// startable by the bus), so a machine without one answers "unavailable" at
// once; every call is cancelled after a time limit.

#include "platform/credential_store.hpp"
#include "platform/linux/session_bus.hpp"

#include <memory>
#include <mutex>

namespace brimvale::platform::linux {

class SecretCredentialStore : public CredentialStore {
public:
    explicit SecretCredentialStore(std::shared_ptr<SessionBus> bus) : bus_(std::move(bus)) {}

    bool available() override;
    Result<void> check_entry(std::string_view service, std::string_view account) override;
    Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
    Result<void> write(std::string_view service, std::string_view account, std::string_view secret) override;
    Result<bool> remove(std::string_view service, std::string_view account) override;

private:
    Result<void> reachable();
    std::shared_ptr<SessionBus> bus_;
    // One store call at a time: each drops libsecret's shared service proxy
    // when it ends, which must not pull it from under another call.
    std::mutex call_lock_;
};

}  // namespace brimvale::platform::linux
