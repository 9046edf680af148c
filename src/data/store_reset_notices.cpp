#include "data/store_reset_notices.hpp"

#include "app/app_handle.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace brimvale::store_reset_notices {
namespace {

struct Notices {
    std::mutex lock;
    bool announced = false;
    std::vector<std::pair<std::string, nlohmann::json>> held;
};

Notices& notices() {
    static Notices n;
    return n;
}

}  // namespace

void announce_store_reset(const std::string& event, const nlohmann::json& payload) {
    {
        std::lock_guard hold(notices().lock);
        if (!notices().announced) {
            notices().held.emplace_back(event, payload);
            return;
        }
    }
    app::emit_event(event, payload);
}

void announce_pending_store_resets() {
    std::vector<std::pair<std::string, nlohmann::json>> held;
    {
        std::lock_guard hold(notices().lock);
        notices().announced = true;
        held.swap(notices().held);
    }
    for (const auto& [event, payload] : held) app::emit_event(event, payload);
}

void reset_store_reset_notices_for_testing() {
    std::lock_guard hold(notices().lock);
    notices().announced = false;
    notices().held.clear();
}

}  // namespace brimvale::store_reset_notices
