#pragma once
// Tasks for the UI thread (the one that runs the GLib main loop), posted from
// any thread and run in the order they were posted. One idle source on the
// default main context is pending at a time; it drains everything queued so
// far. A task that throws is logged and the rest still run.

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace brimvale::shell {

// Held by shared_ptr: the pending idle source keeps only a weak reference.
class UiQueue : public std::enable_shared_from_this<UiQueue> {
public:
    // Thread-safe.
    void post(std::function<void()> task);

    // After close, posted tasks are dropped and queued ones never run.
    void close();

private:
    static gboolean on_idle(gpointer data);
    void drain();

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool scheduled_ = false;
    bool closed_ = false;
};

}  // namespace brimvale::shell
