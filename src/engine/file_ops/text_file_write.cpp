#include "engine/file_ops/text_file_write.hpp"

#include "platform/file_system.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

namespace brimvale::engine::file_ops {
namespace {

namespace fs = std::filesystem;

// Hidden, and unique per process and call, so that two writers of the same
// target never share a temporary file.
fs::path temporary_beside(const fs::path& path) {
    static std::atomic<std::uint64_t> counter{0};
    const std::string name =
        fmt::format(".{}.{}-{}.tmp", path.filename().string(), static_cast<long>(::getpid()), counter.fetch_add(1));
    return path.parent_path() / name;
}

bool cannot_flush(const std::error_code& error) {
    return error == std::errc::invalid_argument || error == std::errc::operation_not_supported;
}

}  // namespace

tl::expected<void, std::error_code> write_text_file_replacing(const fs::path& path, std::string_view text) {
    platform::FileSystem& files = platform::file_system();
    const fs::path temporary = temporary_beside(path);
    auto file = files.open_for_write(temporary);
    if (!file) return tl::unexpected(file.error());

    auto failed = [&](std::error_code error) -> tl::expected<void, std::error_code> {
        (void)files.remove(temporary);
        return tl::unexpected(error);
    };
    if (auto written = (*file)->write(text); !written) return failed(written.error());
    // Flushed before the rename: after a crash the target holds the old or
    // the new text, never an empty file. A device that cannot flush at all
    // (some network and FUSE shares) still gets the rename.
    if (auto synced = (*file)->sync(); !synced && !cannot_flush(synced.error())) return failed(synced.error());
    if (auto closed = (*file)->close(); !closed) return failed(closed.error());
    file->reset();
    if (auto renamed = files.rename(temporary, path); !renamed) return failed(renamed.error());
    return {};
}

}  // namespace brimvale::engine::file_ops
