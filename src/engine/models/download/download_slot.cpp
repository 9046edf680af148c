/*
 * Keeps one process-wide entry, a model id with a shared cancel flag, behind a single mutex.
 * begin_download fills the entry and returns a read-only share of the same flag, which the cancel
 * functions set. Cancelling leaves the entry in place, so new downloads are refused until
 * end_download clears it.
 */
#include "engine/models/download/download_slot.hpp"

#include "app/app_handle.hpp"

#include <mutex>

namespace brimvale::engine::models::download {
namespace {

struct ActiveDownload {
    std::string model_id;
    std::shared_ptr<CancelFlag> cancel;
};

struct Slot {
    std::mutex lock;
    std::optional<ActiveDownload> active;
};

Slot& ACTIVE_DOWNLOAD() {
    static Slot slot;
    return slot;
}

}  // namespace

AppResult<std::shared_ptr<const CancelFlag>> begin_download(const std::string& model_id, bool insecure) {
    auto flag = std::make_shared<CancelFlag>();
    {
        auto& slot = ACTIVE_DOWNLOAD();
        std::lock_guard hold(slot.lock);
        if (slot.active)
            return tl::unexpected(
                AppError::engine("Already downloading model: " + slot.active->model_id).with_code(ErrorCode::Busy));
        slot.active = ActiveDownload{model_id, flag};
    }
    // Sent after the lock is released, so a listener that calls back into the slot cannot
    // deadlock. A refused attempt has already returned and emits nothing.
    if (insecure) app::emit_event("bv:ssl_bypass_enabled", {{"model", model_id}, {"reason", "user_requested"}});
    return flag;
}

void end_download() {
    auto& slot = ACTIVE_DOWNLOAD();
    std::lock_guard hold(slot.lock);
    slot.active.reset();
}

std::optional<std::string> cancel_active_download() {
    auto& slot = ACTIVE_DOWNLOAD();
    std::lock_guard hold(slot.lock);
    if (!slot.active) return std::nullopt;
    slot.active->cancel->cancel();
    return slot.active->model_id;
}

std::optional<std::string> cancel_active_download(std::string_view model_id) {
    auto& slot = ACTIVE_DOWNLOAD();
    std::lock_guard hold(slot.lock);
    // Comparing and setting happen under one lock, so the slot cannot pass to another download in
    // between.
    if (!slot.active || slot.active->model_id != model_id) return std::nullopt;
    slot.active->cancel->cancel();
    return slot.active->model_id;
}

std::optional<std::string> active_download_id() {
    auto& slot = ACTIVE_DOWNLOAD();
    std::lock_guard hold(slot.lock);
    if (!slot.active) return std::nullopt;
    return slot.active->model_id;
}

}  // namespace brimvale::engine::models::download
