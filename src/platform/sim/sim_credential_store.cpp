/*
 * Keeps secrets in a map keyed by service and account, with one mutex guarding the map and both
 * failure switches. Reads, writes, removals and entry checks test availability first and the names
 * second, so an unavailable store hides a bad name. The switches never touch stored entries.
 */
#include "platform/sim/sim_credential_store.hpp"

namespace brimvale::platform::sim {
namespace {

constexpr const char* kUnavailable = "credential store unavailable";

// Takes no lock itself, so callers can use it while holding the non-recursive lock_.
Result<void> check_names(std::string_view service, std::string_view account) {
    if (service.empty() || account.empty()) return fail("empty service or account name");
    return {};
}

}  // namespace

bool SimCredentialStore::available() {
    std::lock_guard guard(lock_);
    return available_;
}

Result<void> SimCredentialStore::check_entry(std::string_view service, std::string_view account) {
    std::lock_guard guard(lock_);
    if (!available_) return fail(kUnavailable);
    return check_names(service, account);
}

Result<std::optional<std::string>> SimCredentialStore::read(std::string_view service, std::string_view account) {
    std::lock_guard guard(lock_);
    if (!available_) return fail(kUnavailable);
    if (auto r = check_names(service, account); !r) return fail(r.error());
    auto it = entries_.find({std::string(service), std::string(account)});
    // A missing entry is a success holding an empty optional, which keeps it distinct from a
    // failed read.
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

Result<void> SimCredentialStore::write(std::string_view service, std::string_view account,
                                       std::string_view secret) {
    std::lock_guard guard(lock_);
    if (!available_) return fail(kUnavailable);
    if (auto r = check_names(service, account); !r) return r;
    // Tested after the names, so an empty name still gets its own error. Returning here leaves any
    // earlier secret in place.
    if (write_error_) return fail(*write_error_);
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
}

Result<bool> SimCredentialStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard guard(lock_);
    if (!available_) return fail(kUnavailable);
    if (auto r = check_names(service, account); !r) return fail(r.error());
    // erase counts removed entries, 0 or 1 here, so removing an absent entry answers false without
    // an error.
    return entries_.erase({std::string(service), std::string(account)}) > 0;
}

void SimCredentialStore::set_available(bool available) {
    std::lock_guard guard(lock_);
    available_ = available;
}

void SimCredentialStore::fail_writes(std::optional<std::string> error) {
    std::lock_guard guard(lock_);
    write_error_ = std::move(error);
}

// Returns a copy, so the caller can walk it without the lock.
std::map<std::pair<std::string, std::string>, std::string> SimCredentialStore::entries() const {
    std::lock_guard guard(lock_);
    return entries_;
}

}  // namespace brimvale::platform::sim
