#include "shell/ui_queue.hpp"

#include "log/log.hpp"

#include <exception>

namespace brimvale::shell {
namespace {

constexpr std::string_view kLogTarget = "brimvale_lib::shell::gtk";

}  // namespace

void UiQueue::post(std::function<void()> task) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        tasks_.push_back(std::move(task));
        schedule = !scheduled_;
        scheduled_ = true;
    }
    if (!schedule) return;
    // The source holds only a weak reference: a queue destroyed before the
    // source fires is simply skipped. g_idle_add_full is thread-safe.
    g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::on_idle, new std::weak_ptr<UiQueue>(weak_from_this()),
                    [](gpointer data) { delete static_cast<std::weak_ptr<UiQueue>*>(data); });
}

void UiQueue::close() {
    // Dropped after the lock is released: a task's captures may post.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
}

gboolean UiQueue::on_idle(gpointer data) {
    if (auto self = static_cast<std::weak_ptr<UiQueue>*>(data)->lock()) self->drain();
    return G_SOURCE_REMOVE;
}

void UiQueue::drain() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(tasks_);
        scheduled_ = false;
    }
    for (auto& task : batch) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
        }
        try {
            task();
        } catch (const std::exception& e) {
            log::error(kLogTarget, "UI task failed: {}", e.what());
        } catch (...) {
            log::error(kLogTarget, "UI task failed");
        }
    }
}

}  // namespace brimvale::shell
