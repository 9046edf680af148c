#pragma once
// Starting the application when the user logs in.

#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace brimvale::platform {

struct AutostartEntry {
    // The executable the entry starts, as stored (unquoted). Compare it with
    // the running executable to spot an entry left by another installation.
    std::string exe;
};

class Autostart {
public:
    virtual ~Autostart() = default;

    // The active entry; nothing when autostart is off (no entry, or one that
    // is switched off).
    virtual Result<std::optional<AutostartEntry>> query() = 0;

    // Writes the entry for `exe`, replacing any earlier one in one step.
    virtual Result<void> enable(const std::filesystem::path& exe) = 0;

    // Removes the entry; succeeds when there is none.
    virtual Result<void> disable() = 0;
};

}  // namespace brimvale::platform
