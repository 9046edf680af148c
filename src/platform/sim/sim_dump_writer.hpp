#pragma once
// Simulated process dumps: a small text file, or a failure on cue.

#include "platform/dump_writer.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform::sim {

class SimDumpWriter : public DumpWriter {
public:
    Result<void> write_dump(const std::filesystem::path& file) override;

    // Every later dump fails with `error` (nothing: dumps work again).
    void fail_dumps(std::optional<std::string> error);
    // The files asked for, oldest first (failed ones included).
    std::vector<std::filesystem::path> requested() const;

private:
    mutable std::mutex lock_;
    std::optional<std::string> error_;
    std::vector<std::filesystem::path> requested_;
};

}  // namespace brimvale::platform::sim
