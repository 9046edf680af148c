/*
 * Answers each open from scripted codes or records it as a success, all under one mutex. The code
 * for all targets wins over a code for one target, and clearing it uncovers the per-target codes
 * again. Failed opens are not recorded.
 */
#include "platform/sim/sim_desktop_opener.hpp"

namespace brimvale::platform::sim {

int SimDesktopOpener::open(const std::string& target) {
    std::lock_guard guard(lock_);
    if (fail_all_) return *fail_all_;
    if (const auto it = failing_targets_.find(target); it != failing_targets_.end()) return it->second;
    opened_.push_back(target);
    return kOpenSucceeded;
}

std::vector<std::string> SimDesktopOpener::opened() const {
    std::lock_guard guard(lock_);
    return opened_;
}

void SimDesktopOpener::fail_target(const std::string& target, std::optional<int> code) {
    std::lock_guard guard(lock_);
    if (code) failing_targets_[target] = *code;
    else failing_targets_.erase(target);
}

void SimDesktopOpener::fail_all(std::optional<int> code) {
    std::lock_guard guard(lock_);
    fail_all_ = code;
}

}  // namespace brimvale::platform::sim
