#pragma once
// Desktop notifications.

#include "platform/result.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace brimvale::platform {

using NotificationId = std::uint32_t;

struct Notification {
    std::string title;
    std::string body;
};

class Notifier {
public:
    virtual ~Notifier() = default;

    // Shows a notification; answers its id.
    virtual Result<NotificationId> show(const Notification& notification) = 0;

    // The handler called, on a thread of the notifier, when the user clicks a
    // notification shown by this process. Replaces any earlier handler.
    virtual void on_activated(std::function<void(NotificationId)> handler) = 0;
};

}  // namespace brimvale::platform
