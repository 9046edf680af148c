#pragma once
// Desktop notifications through the org.freedesktop.Notifications service.
// A click ("default" action) on one of our notifications calls the handler,
// on a listener thread started with the first notification.

#include "platform/linux/session_bus.hpp"
#include "platform/notifier.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace brimvale::platform::linux {

class DbusNotifier : public Notifier {
public:
    explicit DbusNotifier(std::shared_ptr<SessionBus> bus) : bus_(std::move(bus)) {}
    ~DbusNotifier() override;

    Result<NotificationId> show(const Notification& notification) override;
    void on_activated(std::function<void(NotificationId)> handler) override;

    // Called by the listener for every ActionInvoked signal.
    void activated(NotificationId id);

private:
    void start_listener(const ConnectionPtr& connection);

    std::shared_ptr<SessionBus> bus_;
    std::mutex lock_;
    std::function<void(NotificationId)> handler_;
    std::set<NotificationId> ours_;
    std::thread listener_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
};

}  // namespace brimvale::platform::linux
