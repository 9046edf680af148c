#pragma once
// A memory dump of this process, written for a later look at why it hung.

#include "platform/result.hpp"

#include <filesystem>

namespace brimvale::platform {

class DumpWriter {
public:
    virtual ~DumpWriter() = default;

    // Writes a dump of this process to `file`, replacing an earlier file of
    // that name. Blocks until the dump is written or has failed; a failure
    // leaves no file behind.
    virtual Result<void> write_dump(const std::filesystem::path& file) = 0;
};

}  // namespace brimvale::platform
