#pragma once
// File watching through inotify, one thread per watch.

#include "platform/file_watcher.hpp"

namespace brimvale::platform::linux {

// inotify reports a write as IN_MODIFY (answered as Modified) and the close
// after it as IN_CLOSE_WRITE (answered as Other, like an access), so one save
// gives one Modified per write call. A watched folder that disappears ends the
// watch with an error.
class InotifyFileWatcher : public FileWatcher {
public:
    Result<std::unique_ptr<FileWatch>> watch(const std::filesystem::path& target,
                                            FileChangeCallback on_change) override;
};

}  // namespace brimvale::platform::linux
