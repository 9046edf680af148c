/*
 * Delivers file changes from two sources, real inotify events and injected ones, to the same
 * callback. Each watch shares an Entry with its handle; the watcher itself keeps only weak
 * references, so dropping the handle ends the watch. Every change goes through Entry::deliver,
 * which lets one callback run at a time and drops changes once the watch is stopped.
 */
#include "platform/sim/sim_file_watcher.hpp"

#include "platform/linux/inotify_file_watcher.hpp"

#include <atomic>
#include <thread>

namespace brimvale::platform::sim {

struct SimFileWatcher::Entry {
    std::filesystem::path target;
    FileChangeCallback on_change;
    // Real and injected changes arrive on different threads; one at a time.
    std::mutex callback_lock;
    std::atomic<bool> stopped{false};
    std::atomic<std::thread::id> in_callback{};

    void deliver(const Result<FileChange>& change) {
        std::lock_guard guard(callback_lock);
        // Tested under the lock, so a change that waited behind another callback is dropped if the
        // watch was stopped meanwhile.
        if (stopped) return;
        // Lets stop() recognise that it is being called from inside the callback.
        in_callback = std::this_thread::get_id();
        on_change(change);
        in_callback = std::thread::id{};
    }
};

namespace {

class SimWatch : public FileWatch {
public:
    SimWatch(std::shared_ptr<SimFileWatcher::Entry> entry, std::unique_ptr<FileWatch> real)
        : entry_(std::move(entry)), real_(std::move(real)) {}
    ~SimWatch() override { stop(); }
    void stop() override {
        // Set before waiting, so no new callback can begin once the wait is over.
        entry_->stopped = true;
        if (real_) real_->stop();
        // Wait for a callback in flight on another thread.
        if (entry_->in_callback.load() != std::this_thread::get_id()) {
            // Taking the lock blocks until the running callback returns. A callback stopping its
            // own watch skips this, as its thread already holds the lock and would deadlock.
            std::lock_guard wait_for_callback(entry_->callback_lock);
        }
    }

private:
    std::shared_ptr<SimFileWatcher::Entry> entry_;
    std::unique_ptr<FileWatch> real_;
};

}  // namespace

SimFileWatcher::SimFileWatcher(bool watch_real_files) : real_files_(watch_real_files) {}

Result<std::unique_ptr<FileWatch>> SimFileWatcher::watch(const std::filesystem::path& target,
                                                        FileChangeCallback on_change) {
    {
        std::lock_guard guard(lock_);
        if (next_error_) {
            std::string error = std::move(*next_error_);
            // The scripted error is used up by one call, so the next watch proceeds normally.
            next_error_.reset();
            return fail(std::move(error));
        }
    }
    auto entry = std::make_shared<Entry>();
    entry->target = target;
    entry->on_change = std::move(on_change);
    std::unique_ptr<FileWatch> real;
    if (real_files_) {
        // A weak reference keeps the inotify callback from prolonging the entry's life; a late
        // event finds it gone and does nothing.
        std::weak_ptr<Entry> weak = entry;
        auto r = linux::InotifyFileWatcher().watch(target, [weak](const Result<FileChange>& change) {
            if (auto e = weak.lock()) e->deliver(change);
        });
        if (!r) return fail(r.error());
        real = std::move(*r);
    }
    std::lock_guard guard(lock_);
    // Entries of destroyed handles are cleared out here; elsewhere they are just skipped.
    std::erase_if(entries_, [](const auto& w) { return w.expired(); });
    entries_.push_back(entry);
    return std::unique_ptr<FileWatch>(std::make_unique<SimWatch>(std::move(entry), std::move(real)));
}

std::size_t SimFileWatcher::inject(const std::filesystem::path& target, const Result<FileChange>& change) {
    std::vector<std::shared_ptr<Entry>> hits;
    {
        std::lock_guard guard(lock_);
        for (auto& w : entries_) {
            auto e = w.lock();
            if (e && !e->stopped && e->target == target) hits.push_back(std::move(e));
        }
    }
    // Delivered after lock_ is released, so a callback may call watch() or active_watches().
    for (auto& e : hits) e->deliver(change);
    return hits.size();
}

void SimFileWatcher::fail_next_watch(std::string error) {
    std::lock_guard guard(lock_);
    next_error_ = std::move(error);
}

std::size_t SimFileWatcher::active_watches() const {
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    for (const auto& w : entries_) {
        auto e = w.lock();
        if (e && !e->stopped) ++n;
    }
    return n;
}

}  // namespace brimvale::platform::sim
