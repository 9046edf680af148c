/*
 * Records each requested path, then either reports the scripted error or writes a short
 * placeholder file. The lock is released before the disk is touched.
 */
#include "platform/sim/sim_dump_writer.hpp"

#include <fstream>

namespace brimvale::platform::sim {

Result<void> SimDumpWriter::write_dump(const std::filesystem::path& file) {
    {
        std::lock_guard guard(lock_);
        requested_.push_back(file);
        if (error_) return fail(*error_);
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "simulated process dump\n";
    // Closing flushes the buffer, so a late write error shows in the test below.
    out.close();
    if (!out) {
        // The error_code overload does not throw if removal fails.
        std::error_code ec;
        std::filesystem::remove(file, ec);
        return fail("cannot write " + file.string());
    }
    return {};
}

void SimDumpWriter::fail_dumps(std::optional<std::string> error) {
    std::lock_guard guard(lock_);
    error_ = std::move(error);
}

std::vector<std::filesystem::path> SimDumpWriter::requested() const {
    std::lock_guard guard(lock_);
    return requested_;
}

}  // namespace brimvale::platform::sim
