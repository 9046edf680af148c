#include "platform/file_system.hpp"

#include "platform/platform.hpp"

#include <mutex>

namespace brimvale::platform {
namespace {

// Never destroyed: files are written until the very end of the process
// (the panic hook, detached watcher threads).
struct Installed {
    std::mutex mutex;
    std::shared_ptr<FileSystem> fs;
};
Installed& installed() {
    static auto* instance = new Installed();
    return *instance;
}

FileSystem& real_file_system() {
    static auto* real = new std::shared_ptr<FileSystem>(make_linux_file_system());
    return **real;
}

}  // namespace

FileSystem& file_system() {
    {
        std::lock_guard lock(installed().mutex);
        // The installed service lives until it is replaced; replacing it while
        // another thread is inside a call is a test-only pattern that tests avoid.
        if (installed().fs) return *installed().fs;
    }
    if (FileSystem* on_platform = current_platform().file_system.get()) return *on_platform;
    return real_file_system();
}

void install_file_system(std::shared_ptr<FileSystem> fs) {
    std::lock_guard lock(installed().mutex);
    installed().fs = std::move(fs);
}

}  // namespace brimvale::platform
