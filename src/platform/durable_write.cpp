#include "platform/durable_write.hpp"

#include "platform/file_system.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cerrno>
#include <random>

namespace brimvale::platform {
namespace {

namespace fs = std::filesystem;

constexpr auto kTempSuffix = ".tmp";
// Random bytes in a temporary name: enough that two writers of one file
// never pick the same name.
constexpr std::size_t kRandomBytes = 8;
// Tries with a fresh name when a file of the chosen name already exists.
constexpr int kCreateAttempts = 4;

std::string random_hex() {
    unsigned char bytes[kRandomBytes];
    if (RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1) {
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device());
    }
    std::string out;
    for (const auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// ".<name>.<random>.tmp" beside the target: hidden, and never the target.
fs::path temp_name_for(const fs::path& target) {
    return target.parent_path() / fmt::format(".{}.{}{}", target.filename().string(), random_hex(), kTempSuffix);
}

bool flush_unsupported(std::error_code ec) {
    return ec.value() == EINVAL || ec.value() == ENOTSUP || ec.value() == EOPNOTSUPP;
}

fs::path folder_of(const fs::path& target) {
    const auto parent = target.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

std::string DurableWriteError::message() const {
    const char* what = "cannot write";
    switch (step) {
        case DurableWriteStep::CreateTemp: what = "cannot create"; break;
        case DurableWriteStep::Write: what = "cannot write"; break;
        case DurableWriteStep::Flush: what = "cannot flush"; break;
        case DurableWriteStep::Close: what = "cannot close"; break;
        case DurableWriteStep::Rename: what = "cannot rename"; break;
        case DurableWriteStep::FlushFolder: what = "cannot flush the folder of"; break;
    }
    return fmt::format("{} {}: {}", what, temp.string(), error.message());
}

bool is_durable_temp_for(const fs::path& path, const fs::path& target) {
    if (path.parent_path() != target.parent_path()) return false;
    const std::string name = path.filename().string();
    const std::string prefix = "." + target.filename().string() + ".";
    const std::string suffix = kTempSuffix;
    return name.size() == prefix.size() + 2 * kRandomBytes + suffix.size() && name.starts_with(prefix) &&
           name.ends_with(suffix);
}

tl::expected<void, DurableWriteError> write_file_durably(const fs::path& target, std::string_view bytes,
                                                         const DurableWriteOptions& options) {
    auto& disk = file_system();
    fs::path temp;
    tl::expected<std::unique_ptr<WritableFile>, std::error_code> opened = tl::unexpected(std::error_code());
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        temp = temp_name_for(target);
        opened = disk.create_new(temp, options.mode);
        if (opened || opened.error() != std::errc::file_exists) break;
    }
    if (!opened) return tl::unexpected(DurableWriteError{DurableWriteStep::CreateTemp, temp, opened.error()});

    auto fail = [&](DurableWriteStep step, std::error_code ec) -> tl::expected<void, DurableWriteError> {
        (void)(*opened)->close();
        (void)disk.remove(temp);
        return tl::unexpected(DurableWriteError{step, temp, ec});
    };
    auto& file = **opened;
    if (auto written = file.write(bytes); !written) return fail(DurableWriteStep::Write, written.error());
    if (auto flushed = file.sync(); !flushed) {
        if (!flush_unsupported(flushed.error())) return fail(DurableWriteStep::Flush, flushed.error());
        if (options.on_flush_unsupported) options.on_flush_unsupported(flushed.error());
    }
    // A failed close can mean the data never reached the file (network file
    // systems report write-back errors here): never rename such a file in.
    if (auto closed = file.close(); !closed) return fail(DurableWriteStep::Close, closed.error());

    if (options.before_rename) options.before_rename();
    if (auto renamed = disk.rename(temp, target); !renamed) return fail(DurableWriteStep::Rename, renamed.error());
    if (auto synced = disk.sync_directory(folder_of(target)); !synced && !flush_unsupported(synced.error())) {
        return tl::unexpected(DurableWriteError{DurableWriteStep::FlushFolder, target, synced.error()});
    }
    return {};
}

}  // namespace brimvale::platform
