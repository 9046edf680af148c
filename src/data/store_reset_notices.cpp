/*
 * Holds notices until start-up announces, then sends them directly. The flag, the held notices and
 * the list of resets share one mutex, which is released before anything is sent.
 */
#include "data/store_reset_notices.hpp"

#include "app/app_handle.hpp"

#include <mutex>
#include <functional>
#include <utility>
#include <vector>

namespace brimvale::store_reset_notices {
namespace {

struct Notice {
    std::string event;
    nlohmann::json payload;
    std::function<void()> sent;
};

struct Notices {
    std::mutex lock;
    bool announced = false;
    std::vector<Notice> held;
    // The store resets of the run, as store_resets_of_run() answers them.
    nlohmann::json resets = nlohmann::json::array();
};

bool is_store_reset(const std::string& event) { return event == kSettingsResetEvent || event == kHistoryResetEvent; }

// Without a shell the event goes nowhere, so it does not count as sent.
void send(const Notice& notice) {
    const bool to_shell = app::current_shell() != nullptr;
    app::emit_event(notice.event, notice.payload);
    if (to_shell && notice.sent) notice.sent();
}

Notices& notices() {
    static Notices n;
    return n;
}

}  // namespace

void announce_store_reset(const std::string& event, const nlohmann::json& payload, std::function<void()> sent) {
    Notice notice{event, payload, std::move(sent)};
    {
        std::lock_guard hold(notices().lock);
        // Recorded before the announced check, so a reset is listed whether its notice is held or
        // sent. Other events, such as kDataFolderLeftEvent, take the same path but are not listed.
        if (is_store_reset(event)) {
            nlohmann::json reset{{"event", event}};
            if (const auto backup = payload.find("backup"); backup != payload.end() && backup->is_string()) {
                reset["backup"] = *backup;
            }
            notices().resets.push_back(std::move(reset));
        }
        if (!notices().announced) {
            notices().held.push_back(std::move(notice));
            return;
        }
    }
    // Sent outside the lock, so a `sent` callback may call back into these functions without
    // blocking on the mutex.
    send(notice);
}

void announce_pending_store_resets() {
    std::vector<Notice> held;
    {
        std::lock_guard hold(notices().lock);
        // Flag and swap go together, so no notice can be held after the list was taken. A notice
        // from another thread may now go out before the held ones have all been sent.
        notices().announced = true;
        held.swap(notices().held);
    }
    for (const auto& notice : held) send(notice);
}

nlohmann::json store_resets_of_run() {
    std::lock_guard hold(notices().lock);
    return notices().resets;
}

void reset_store_reset_notices_for_testing() {
    std::lock_guard hold(notices().lock);
    notices().announced = false;
    notices().held.clear();
    notices().resets = nlohmann::json::array();
}

}  // namespace brimvale::store_reset_notices
