#pragma once
// A desktop that remembers what it was asked to open. Every open succeeds
// unless a test scripted a failure code for it.

#include "platform/desktop_opener.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform::sim {

class SimDesktopOpener : public DesktopOpener {
public:
    int open(const std::string& target) override;

    // The targets opened successfully, oldest first.
    std::vector<std::string> opened() const;
    // Opening `target` answers `code` from now on; nothing clears it.
    void fail_target(const std::string& target, std::optional<int> code);
    // Every open answers `code` (nothing: back to success).
    void fail_all(std::optional<int> code);

private:
    mutable std::mutex lock_;
    std::vector<std::string> opened_;
    std::map<std::string, int> failing_targets_;
    std::optional<int> fail_all_;
};

}  // namespace brimvale::platform::sim
