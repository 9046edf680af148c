/*
 * Passes file operations to the real Linux file system, after first asking take_failure whether a
 * rule should make them fail. Opened files and folders come back wrapped, and the wrappers ask the
 * same rule list on later calls, so a rule added after an open still affects that handle. The
 * rules, the failure count and the read hook share one mutex, which is not held during disk work
 * or while the hook runs. Wrappers refer back to the SimFileSystem, which must outlive them.
 */
#include "platform/sim/sim_file_system.hpp"

#include "platform/durable_write.hpp"

namespace brimvale::platform::sim {
namespace {

namespace fs = std::filesystem;

// Wraps a real open file so that its writes, flushes and close can fail on cue.
class SimFile final : public WritableFile {
public:
    // The path is kept only for matching rules; the bytes go through the real file.
    SimFile(SimFileSystem& owner, fs::path path, std::unique_ptr<WritableFile> real)
        : owner_(owner), path_(std::move(path)), real_(std::move(real)) {}

    tl::expected<void, std::error_code> write(std::string_view bytes) override {
        if (auto ec = owner_.take_failure(FsOp::Write, path_)) return tl::unexpected(ec);
        return real_->write(bytes);
    }
    tl::expected<void, std::error_code> sync() override {
        if (auto ec = owner_.take_failure(FsOp::Sync, path_)) return tl::unexpected(ec);
        return real_->sync();
    }
    tl::expected<void, std::error_code> close() override {
        // An injected close failure still closes the real file, so the handle is not left open.
        // The real result is dropped because the injected error is the one to report.
        if (auto ec = owner_.take_failure(FsOp::Close, path_)) {
            (void)real_->close();
            return tl::unexpected(ec);
        }
        return real_->close();
    }

private:
    SimFileSystem& owner_;
    fs::path path_;
    std::unique_ptr<WritableFile> real_;
};

// Wraps a real open folder so that its operations can fail on cue.
class SimFolder final : public OpenFolder {
public:
    SimFolder(SimFileSystem& owner, std::unique_ptr<OpenFolder> real) : owner_(owner), real_(std::move(real)) {}

    const fs::path& path() const override { return real_->path(); }
    // Neither identity nor entry consults the rules, so they report what the real folder says.
    tl::expected<FileIdentity, std::error_code> identity() override { return real_->identity(); }
    tl::expected<FolderEntry, std::error_code> entry(const std::string& name) override { return real_->entry(name); }
    tl::expected<std::unique_ptr<WritableFile>, std::error_code> create_new(const std::string& name,
                                                                             unsigned mode) override {
        // Rules hold whole paths, so the folder's path is joined with the name: folder /t and name
        // a are matched as /t/a. The new file keeps this joined path for its own write, sync and
        // close checks.
        const fs::path full = path() / name;
        // Asked before the real creation, so an injected failure leaves no new file behind.
        if (auto ec = owner_.take_failure(FsOp::OpenWrite, full)) return tl::unexpected(ec);
        auto file = real_->create_new(name, mode);
        if (!file) return tl::unexpected(file.error());
        return std::unique_ptr<WritableFile>(std::make_unique<SimFile>(owner_, full, std::move(*file)));
    }
    tl::expected<void, std::error_code> rename(const std::string& from, const std::string& to) override {
        if (auto ec = owner_.take_failure(FsOp::Rename, path() / from)) return tl::unexpected(ec);
        return real_->rename(from, to);
    }
    tl::expected<void, std::error_code> remove(const std::string& name) override {
        if (auto ec = owner_.take_failure(FsOp::Remove, path() / name)) return tl::unexpected(ec);
        return real_->remove(name);
    }
    tl::expected<void, std::error_code> sync() override {
        // A folder has no entry name to add here, so the rule is matched against the folder's own
        // path.
        if (auto ec = owner_.take_failure(FsOp::SyncDirectory, path())) return tl::unexpected(ec);
        return real_->sync();
    }

private:
    SimFileSystem& owner_;
    std::unique_ptr<OpenFolder> real_;
};

}  // namespace

SimFileSystem::SimFileSystem() : real_(make_linux_file_system()) {}

// Adds a rule behind the existing ones and replaces none. With `times` 0 the rule never fires.
void SimFileSystem::fail(FsOp op, fs::path path, std::error_code error, int times) {
    std::lock_guard lock(mutex_);
    rules_.push_back({op, std::move(path), error, times});
}

// Leaves the count of reported failures and the read hook as they are.
void SimFileSystem::clear_failures() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

int SimFileSystem::failures_reported() const {
    std::lock_guard lock(mutex_);
    return reported_;
}

// Finds the first rule that fits, in the order they were added, and uses it once. With a one-time
// rule for every path followed by a lasting rule for /t/a, the first write to /t/a gets the first
// rule's error and later ones get the second's.
std::error_code SimFileSystem::take_failure(FsOp op, const fs::path& path) {
    std::lock_guard lock(mutex_);
    for (auto& rule : rules_) {
        // A used-up rule stays in the list at 0 and is passed over here, letting a later rule take
        // its turn.
        if (rule.op != op || rule.remaining == 0) continue;
        // Paths are compared as written, not resolved on disk, so /t/./a does not match a rule for
        // /t/a.
        if (!rule.path.empty() && rule.path != path && !is_durable_temp_for(path, rule.path)) continue;
        // A rule added with 2 goes to 1, then 0, and so fails two operations. A negative count is
        // never lowered, which is what makes it last.
        if (rule.remaining > 0) --rule.remaining;
        ++reported_;
        return rule.error;
    }
    // An empty error code tests as false, so callers go on to the real operation.
    return {};
}

tl::expected<std::string, std::error_code> SimFileSystem::read_file(const fs::path& path) {
    if (auto ec = take_failure(FsOp::Read, path)) return tl::unexpected(ec);
    auto bytes = real_->read_file(path);
    std::function<void(const fs::path&)> hook;
    {
        std::lock_guard lock(mutex_);
        // The hook is copied so it can run unlocked: it may block for long, or call back into this
        // object, without holding up other threads' rule checks.
        hook = after_read_;
    }
    // A failed read, injected or real, skips the hook.
    if (bytes && hook) hook(path);
    return bytes;
}

tl::expected<std::string, std::error_code> SimFileSystem::read_regular_file(const fs::path& path,
                                                                            std::uint64_t max_bytes) {
    if (auto ec = take_failure(FsOp::Read, path)) return tl::unexpected(ec);
    auto bytes = real_->read_regular_file(path, max_bytes);
    std::function<void(const fs::path&)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = after_read_;
    }
    // The same hook serves this bounded read as well as read_file.
    if (bytes && hook) hook(path);
    return bytes;
}

void SimFileSystem::set_after_read(std::function<void(const fs::path&)> hook) {
    std::lock_guard lock(mutex_);
    after_read_ = std::move(hook);
}

tl::expected<std::unique_ptr<WritableFile>, std::error_code> SimFileSystem::open_for_write(const fs::path& path) {
    if (auto ec = take_failure(FsOp::OpenWrite, path)) return tl::unexpected(ec);
    auto file = real_->open_for_write(path);
    if (!file) return tl::unexpected(file.error());
    // The wrapper carries the path as given here, so later write, sync and close rules match that
    // spelling, even if the file is renamed while open.
    return std::unique_ptr<WritableFile>(std::make_unique<SimFile>(*this, path, std::move(*file)));
}

tl::expected<std::unique_ptr<WritableFile>, std::error_code> SimFileSystem::create_new(const fs::path& path,
                                                                                      unsigned mode) {
    if (auto ec = take_failure(FsOp::OpenWrite, path)) return tl::unexpected(ec);
    auto file = real_->create_new(path, mode);
    if (!file) return tl::unexpected(file.error());
    return std::unique_ptr<WritableFile>(std::make_unique<SimFile>(*this, path, std::move(*file)));
}

tl::expected<std::unique_ptr<WritableFile>, std::error_code> SimFileSystem::open_for_append(const fs::path& path) {
    // Appending has its own rule kind, so an OpenWrite rule does not stop it, while Write rules
    // reach both kinds of open file.
    if (auto ec = take_failure(FsOp::OpenAppend, path)) return tl::unexpected(ec);
    auto file = real_->open_for_append(path);
    if (!file) return tl::unexpected(file.error());
    return std::unique_ptr<WritableFile>(std::make_unique<SimFile>(*this, path, std::move(*file)));
}

tl::expected<void, std::error_code> SimFileSystem::rename(const fs::path& from, const fs::path& to) {
    if (auto ec = take_failure(FsOp::Rename, from)) return tl::unexpected(ec);
    return real_->rename(from, to);
}

tl::expected<void, std::error_code> SimFileSystem::remove(const fs::path& path) {
    if (auto ec = take_failure(FsOp::Remove, path)) return tl::unexpected(ec);
    return real_->remove(path);
}

tl::expected<void, std::error_code> SimFileSystem::copy_file(const fs::path& from, const fs::path& to) {
    if (auto ec = take_failure(FsOp::Copy, to)) return tl::unexpected(ec);
    return real_->copy_file(from, to);
}

tl::expected<void, std::error_code> SimFileSystem::create_directories(const fs::path& path) {
    if (auto ec = take_failure(FsOp::CreateDirectories, path)) return tl::unexpected(ec);
    return real_->create_directories(path);
}

tl::expected<void, std::error_code> SimFileSystem::sync_directory(const fs::path& path) {
    if (auto ec = take_failure(FsOp::SyncDirectory, path)) return tl::unexpected(ec);
    return real_->sync_directory(path);
}

tl::expected<FileKind, std::error_code> SimFileSystem::kind(const fs::path& path) {
    if (auto ec = take_failure(FsOp::Kind, path)) return tl::unexpected(ec);
    return real_->kind(path);
}

// Takes no rule, since a bool answer has no room for an error code.
bool SimFileSystem::has_entries(const fs::path& path) { return real_->has_entries(path); }

tl::expected<std::unique_ptr<OpenFolder>, std::error_code> SimFileSystem::open_folder_without_links(
    const fs::path& path) {
    if (auto ec = take_failure(FsOp::OpenFolder, path)) return tl::unexpected(ec);
    auto folder = real_->open_folder_without_links(path);
    if (!folder) return tl::unexpected(folder.error());
    // Operations made through the folder are checked against rules too, not just its opening.
    return std::unique_ptr<OpenFolder>(std::make_unique<SimFolder>(*this, std::move(*folder)));
}

tl::expected<std::optional<fs::path>, std::error_code> SimFileSystem::link_target(const fs::path& path) {
    if (auto ec = take_failure(FsOp::LinkTarget, path)) return tl::unexpected(ec);
    return real_->link_target(path);
}

tl::expected<void, std::error_code> SimFileSystem::create_symlink(const fs::path& target, const fs::path& link) {
    if (auto ec = take_failure(FsOp::CreateSymlink, link)) return tl::unexpected(ec);
    return real_->create_symlink(target, link);
}

}  // namespace brimvale::platform::sim
