#pragma once
// ACTIVE_DOWNLOAD: one model download at a time in the whole process, and
// the cancel flag through which `cancel_download` stops it. The download that
// took the slot is the only one that empties it, on every way out.
// Log target `brimvale_lib::engine::models::download`.

#include "errors/app_error.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::models::download {

// The running download's view of its cancel flag (false at first). Readable
// from any thread, as often as the transfer likes.
class CancelFlag {
public:
    bool cancelled() const { return value_.load(std::memory_order_acquire); }
    void cancel() { value_.store(true, std::memory_order_release); }

private:
    std::atomic<bool> value_{false};
};

// Takes the slot for `model_id`; Engine "Already downloading model: <id>"
// naming the running one when it is taken. With `insecure` it also emits
// `bv:ssl_bypass_enabled` {"model", "reason": "user_requested"}.
AppResult<std::shared_ptr<const CancelFlag>> begin_download(const std::string& model_id, bool insecure);
// Empties the slot.
void end_download();
// Sets the running download's cancel flag and answers its model id; nothing
// when the slot is empty. The slot stays filled.
std::optional<std::string> cancel_active_download();
// The same, only when the running download's model id equals `model_id`: a
// request for another download leaves the running one alone and answers nothing.
std::optional<std::string> cancel_active_download(std::string_view model_id);
// The model id of the running download, if any.
std::optional<std::string> active_download_id();

// Empties the slot on every way out of an attempt that took it, exactly once.
class DownloadSlotGuard {
public:
    DownloadSlotGuard() = default;
    DownloadSlotGuard(const DownloadSlotGuard&) = delete;
    DownloadSlotGuard& operator=(const DownloadSlotGuard&) = delete;
    ~DownloadSlotGuard() { release(); }
    // Empties the slot now; later calls (and the destructor) do nothing, so a
    // download that took the slot since is never touched.
    void release() {
        if (held_) end_download();
        held_ = false;
    }

private:
    bool held_ = true;
};

}  // namespace brimvale::engine::models::download
