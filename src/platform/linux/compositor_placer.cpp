#include "platform/linux/compositor_placer.hpp"

#include "log/log.hpp"

#include <chrono>
#include <thread>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kPlaceLog = "brimvale_lib::platform::linux::compositor_placer";
// A window just mapped may not be known to the compositor yet: tried again
// this often, this many times.
constexpr auto kPlaceRetry = std::chrono::milliseconds(150);
constexpr int kPlaceAttempts = 14;

}  // namespace

CompositorWindowPlacer::CompositorWindowPlacer(std::string compositor, Attempt attempt)
    : shared_(std::make_shared<Shared>()) {
    std::thread(run, std::move(compositor), std::move(attempt), shared_).detach();
}

void CompositorWindowPlacer::place(PlaceRequest request) {
    if (request.xid == 0) return;
    std::lock_guard guard(shared_->lock);
    const std::uint64_t xid = request.xid;
    shared_->pending[xid] = std::move(request);
    shared_->wake.notify_all();
}

void CompositorWindowPlacer::run(std::string compositor, Attempt attempt, std::shared_ptr<Shared> shared) {
    for (;;) {
        PlaceRequest request;
        {
            std::unique_lock lock(shared->lock);
            shared->wake.wait(lock, [&] { return !shared->pending.empty(); });
            auto first = shared->pending.begin();
            request = std::move(first->second);
            shared->pending.erase(first);
        }
        const std::uint64_t xid = request.xid;
        PlaceAttempt outcome{fail("not tried"), false};
        for (int tried = 1; tried <= kPlaceAttempts; ++tried) {
            outcome = attempt(request);
            // Only a window the compositor does not know yet is worth another
            // try; a compositor that does not answer is not.
            if (outcome.placed || !outcome.again) break;
            std::unique_lock lock(shared->lock);
            // A newer place for the same window replaces this one.
            if (shared->wake.wait_for(lock, kPlaceRetry, [&] { return shared->pending.contains(xid); })) break;
        }
        if (outcome.placed) {
            log::info(kPlaceLog, "window {} placed at {},{} through {}'s IPC{}", request.label, request.x, request.y,
                      compositor, request.keep_above ? ", kept on every workspace" : "");
        } else {
            bool replaced = false;
            {
                std::lock_guard guard(shared->lock);
                replaced = shared->pending.contains(xid);
            }
            if (!replaced) {
                log::warn(kPlaceLog, "window {} could not be placed at {},{} through {}'s IPC: {}", request.label,
                          request.x, request.y, compositor, outcome.placed.error());
            }
        }
    }
}

}  // namespace brimvale::platform::linux
