/*
 * Replaces a file by filling a randomly named temporary file beside it and renaming that over the
 * target, so a reader finds the old content or the new. The same sequence exists twice:
 * write_file_durably works by path through file_system(), while FolderFileWrite works by name
 * inside an open folder and splits the job into begin, write and commit. Up to the rename a
 * failure removes the temporary file; after it the new content stays, even when flushing the
 * folder fails.
 */
#include "platform/durable_write.hpp"

#include "platform/file_system.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cerrno>
#include <random>
#include <utility>

namespace brimvale::platform {
namespace {

namespace fs = std::filesystem;

constexpr auto kTempSuffix = ".tmp";
// Random bytes in a temporary name: enough that two writers of one file
// never pick the same name.
constexpr std::size_t kRandomBytes = 8;
// Tries with a fresh name when a file of the chosen name already exists.
constexpr int kCreateAttempts = 4;

// Gives two hex digits per byte, so 8 bytes become 16 characters. is_durable_temp_for counts on
// that length.
std::string random_hex() {
    unsigned char bytes[kRandomBytes];
    // When OpenSSL has no random bytes to give, std::random_device fills the buffer instead, one
    // low byte per draw, so a name is still produced.
    if (RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1) {
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device());
    }
    std::string out;
    for (const auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

std::string temp_file_name(const std::string& name) { return fmt::format(".{}.{}{}", name, random_hex(), kTempSuffix); }

// ".<name>.<random>.tmp" beside the target: hidden, and never the target.
fs::path temp_name_for(const fs::path& target) {
    return target.parent_path() / temp_file_name(target.filename().string());
}

// Compared one by one rather than in a switch, because ENOTSUP and EOPNOTSUPP are the same number
// on Linux and duplicate case labels do not compile.
bool flush_unsupported(std::error_code ec) {
    return ec.value() == EINVAL || ec.value() == ENOTSUP || ec.value() == EOPNOTSUPP;
}

// A bare name such as "a.json" has an empty parent path, which cannot be opened as a folder; "."
// stands for the same place.
fs::path folder_of(const fs::path& target) {
    const auto parent = target.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

// The path printed is the temporary file's, except after a failed folder flush: there the rename
// is done and `temp` holds the target's path.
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

// Compares the folder, the total length and both ends of the name; the middle is not checked for
// hex digits. For target "a.json" the prefix ".a.json." has 8 characters, so a match is 8 + 16 + 4
// = 28 long.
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
    // Here the target supplies just its file name; the folder comes from the open handle. An early
    // return destroys `write`, which cleans up the temporary file.
    if (options.folder != nullptr) {
        auto write = FolderFileWrite::begin(*options.folder, target.filename().string(), options.mode);
        if (!write) return tl::unexpected(write.error());
        if (auto written = write->write(bytes); !written) return written;
        if (options.before_rename) options.before_rename();
        return write->commit();
    }
    auto& disk = file_system();
    fs::path temp;
    tl::expected<std::unique_ptr<WritableFile>, std::error_code> opened = tl::unexpected(std::error_code());
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        temp = temp_name_for(target);
        opened = disk.create_new(temp, options.mode);
        // A taken name is the one error worth another try with new random bytes. Other errors
        // would come back the same, so they end the loop at once, and a fourth collision is
        // reported as file_exists.
        if (opened || opened.error() != std::errc::file_exists) break;
    }
    if (!opened) return tl::unexpected(DurableWriteError{DurableWriteStep::CreateTemp, temp, opened.error()});

    // Results of the clean-up are dropped so that the caller sees the error that stopped the
    // write, not a later one.
    auto fail = [&](DurableWriteStep step, std::error_code ec) -> tl::expected<void, DurableWriteError> {
        (void)(*opened)->close();
        (void)disk.remove(temp);
        return tl::unexpected(DurableWriteError{step, temp, ec});
    };
    auto& file = **opened;
    if (auto written = file.write(bytes); !written) return fail(DurableWriteStep::Write, written.error());
    // The data must be on the device before the rename; otherwise a power cut could leave the
    // target's name on a file whose content never arrived.
    if (auto flushed = file.sync(); !flushed) {
        if (!flush_unsupported(flushed.error())) return fail(DurableWriteStep::Flush, flushed.error());
        if (options.on_flush_unsupported) options.on_flush_unsupported(flushed.error());
    }
    // A failed close can mean the data never reached the file (network file
    // systems report write-back errors here): never rename such a file in.
    if (auto closed = file.close(); !closed) return fail(DurableWriteStep::Close, closed.error());

    if (options.before_rename) options.before_rename();
    if (auto renamed = disk.rename(temp, target); !renamed) return fail(DurableWriteStep::Rename, renamed.error());
    // Does not go through `fail`: the temporary name is gone by now and the target already holds
    // the new bytes, so there is nothing to undo.
    if (auto synced = disk.sync_directory(folder_of(target)); !synced && !flush_unsupported(synced.error())) {
        return tl::unexpected(DurableWriteError{DurableWriteStep::FlushFolder, target, synced.error()});
    }
    return {};
}

FolderFileWrite::FolderFileWrite(OpenFolder& folder, std::string name, std::string temp,
                                 std::unique_ptr<WritableFile> file)
    : folder_(&folder), name_(std::move(name)), temp_(std::move(temp)), file_(std::move(file)) {}

// Marks the source as done, so its destructor leaves alone the temporary file that the new object
// now owns. The move out of begin's result depends on this.
FolderFileWrite::FolderFileWrite(FolderFileWrite&& other) noexcept
    : folder_(other.folder_),
      name_(std::move(other.name_)),
      temp_(std::move(other.temp_)),
      file_(std::move(other.file_)),
      done_(std::exchange(other.done_, true)) {}

FolderFileWrite::~FolderFileWrite() { discard(); }

// Setting done_ first makes a second call, such as the destructor's after an explicit discard, do
// nothing.
void FolderFileWrite::discard() {
    if (done_) return;
    done_ = true;
    if (file_) (void)file_->close();
    (void)folder_->remove(temp_);
}

tl::expected<FolderFileWrite, DurableWriteError> FolderFileWrite::begin(OpenFolder& folder, std::string name,
                                                                        unsigned mode) {
    std::string temp;
    tl::expected<std::unique_ptr<WritableFile>, std::error_code> opened = tl::unexpected(std::error_code());
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        temp = temp_file_name(name);
        opened = folder.create_new(temp, mode);
        if (opened || opened.error() != std::errc::file_exists) break;
    }
    if (!opened) {
        return tl::unexpected(DurableWriteError{DurableWriteStep::CreateTemp, folder.path() / temp, opened.error()});
    }
    // From here the returned object owns the temporary file, and dropping it without a commit
    // removes the file.
    return FolderFileWrite(folder, std::move(name), std::move(temp), std::move(*opened));
}

// Ends the whole write, not just the step: done_ is set afterwards, so later calls to write or
// commit answer bad_file_descriptor.
tl::expected<void, DurableWriteError> FolderFileWrite::fail(DurableWriteStep step, std::error_code error) {
    const fs::path temp = folder_->path() / temp_;
    discard();
    return tl::unexpected(DurableWriteError{step, temp, error});
}

tl::expected<void, DurableWriteError> FolderFileWrite::write(std::string_view bytes) {
    // Catches use after a commit, a discard or a move. As done_ is set in those cases, the discard
    // inside `fail` touches nothing, and a committed file stays in place.
    if (done_ || !file_) return fail(DurableWriteStep::Write, std::make_error_code(std::errc::bad_file_descriptor));
    if (auto written = file_->write(bytes); !written) return fail(DurableWriteStep::Write, written.error());
    return {};
}

tl::expected<void, DurableWriteError> FolderFileWrite::commit() {
    if (done_ || !file_) return fail(DurableWriteStep::Close, std::make_error_code(std::errc::bad_file_descriptor));
    // A device that cannot flush a file counts as flushed, as for write_file_durably.
    if (auto flushed = file_->sync(); !flushed && !flush_unsupported(flushed.error())) {
        return fail(DurableWriteStep::Flush, flushed.error());
    }
    if (auto closed = file_->close(); !closed) return fail(DurableWriteStep::Close, closed.error());
    if (auto renamed = folder_->rename(temp_, name_); !renamed) return fail(DurableWriteStep::Rename, renamed.error());
    // Set between the rename and the folder flush: from the rename on there is no temporary file
    // to remove, whichever way the flush ends.
    done_ = true;
    if (auto synced = folder_->sync(); !synced && !flush_unsupported(synced.error())) {
        return tl::unexpected(DurableWriteError{DurableWriteStep::FlushFolder, folder_->path() / name_, synced.error()});
    }
    return {};
}

tl::expected<void, DurableWriteError> write_file_durably_in(OpenFolder& folder, const std::string& name,
                                                            std::string_view bytes, unsigned mode) {
    auto write = FolderFileWrite::begin(folder, name, mode);
    if (!write) return tl::unexpected(write.error());
    // The failed write has already discarded the temporary file, so its error can be passed
    // straight on.
    if (auto written = write->write(bytes); !written) return written;
    return write->commit();
}

}  // namespace brimvale::platform
