#pragma once
// The one way the program replaces a file it owns (settings, calibration,
// exported text, the bridge file, autostart entries, migrated files): after a
// crash, a full disk or a failed flush the file holds either its old content
// or all of the new one, never a part.
// Goes through platform::file_system(), so the simulation fails it on cue.

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace brimvale::platform {

class OpenFolder;
class WritableFile;

// The step of a durable write that failed.
enum class DurableWriteStep { CreateTemp, Write, Flush, Close, Rename, FlushFolder };

struct DurableWriteError {
    DurableWriteStep step = DurableWriteStep::CreateTemp;
    std::filesystem::path temp;  // the temporary file of the attempt
    std::error_code error;
    // "<what failed> <path>: <system message>", for logs and plain errors.
    std::string message() const;
};

struct DurableWriteOptions {
    // Permission bits of the new file: the user's only, as for every file
    // the program writes.
    unsigned mode = 0600;
    // Runs once the temporary file is complete, just before the rename (the
    // settings store marks its own write here so its watcher ignores it).
    std::function<void()> before_rename;
    // A device that cannot flush a file (EINVAL, ENOTSUP, EOPNOTSUPP: pipes,
    // some FUSE and network file systems) counts as flushed; this is told.
    std::function<void(std::error_code)> on_flush_unsupported;
    // When set, the target's folder held open (opened at the target's
    // parent): the temporary file is made and renamed inside this very
    // folder, by the target's file name, whatever was swapped in at its path
    // since. Used for the files the user chooses; a file or folder that
    // cannot be flushed counts as flushed there without on_flush_unsupported.
    OpenFolder* folder = nullptr;
};

// Replaces `target` with `bytes`: a temporary file with a random name in the
// same folder, created exclusively and never through a symbolic link, is
// written, flushed, closed and renamed over `target`; then the folder is
// flushed so the rename survives a power cut. On any failure before the
// rename the temporary file is removed and `target` is untouched. A failed
// folder flush is reported with the new content already in place.
tl::expected<void, DurableWriteError> write_file_durably(const std::filesystem::path& target,
                                                         std::string_view bytes,
                                                         const DurableWriteOptions& options = {});

// A new file written inside a folder held open and renamed into place there,
// in steps, for a file whose folder must stay the one that was checked while
// it is written (a file the user chose). The temporary file is named as
// write_file_durably names its own; it is removed on every way out but a
// successful commit. `folder` must outlive the write.
class FolderFileWrite {
public:
    static tl::expected<FolderFileWrite, DurableWriteError> begin(OpenFolder& folder, std::string name,
                                                                  unsigned mode = 0600);
    FolderFileWrite(FolderFileWrite&& other) noexcept;
    FolderFileWrite& operator=(FolderFileWrite&&) = delete;
    ~FolderFileWrite();

    tl::expected<void, DurableWriteError> write(std::string_view bytes);
    // Flushes and closes the file, renames it over the target and flushes
    // the folder (a failed folder flush is reported with the file in place).
    tl::expected<void, DurableWriteError> commit();
    // Removes the temporary file now (also done by the destructor).
    void discard();

private:
    FolderFileWrite(OpenFolder& folder, std::string name, std::string temp, std::unique_ptr<WritableFile> file);
    tl::expected<void, DurableWriteError> fail(DurableWriteStep step, std::error_code error);

    OpenFolder* folder_;
    std::string name_;
    std::string temp_;
    std::unique_ptr<WritableFile> file_;
    bool done_ = false;
};

// write_file_durably into an open folder (FolderFileWrite in one go).
tl::expected<void, DurableWriteError> write_file_durably_in(OpenFolder& folder, const std::string& name,
                                                            std::string_view bytes, unsigned mode = 0600);

// True when `path` is a temporary file that write_file_durably makes for
// `target` (the simulation matches failure rules with it).
bool is_durable_temp_for(const std::filesystem::path& path, const std::filesystem::path& target);

}  // namespace brimvale::platform
