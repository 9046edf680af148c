#include "platform/process_priority.hpp"

#include "log/log.hpp"
#include "platform/platform.hpp"

#include <atomic>

namespace brimvale::platform {
namespace {

constexpr auto kLogTarget = "brimvale_lib::desktop::process_priority";

// CPU inferences running that took part in the lowering.
std::atomic<std::uint32_t> CPU_INFERENCE_PRIORITY_DEPTH{0};
// The class to put back; 0: nothing to restore.
std::atomic<std::uint32_t> SAVED_PRIORITY_CLASS{0};

}  // namespace

bool lower_process_priority(bool model_on_gpu) {
    if (model_on_gpu) return false;
    if (CPU_INFERENCE_PRIORITY_DEPTH.fetch_add(1) != 0) return true;
    auto& extras = *platform::current_platform().extras;
    std::uint32_t saved = 0;
    if (const auto current = extras.process_priority_class()) {
        if (extras.set_process_priority_class(kBelowNormalPriorityClass)) {
            log::debug(kLogTarget, "Process priority lowered to Below Normal for CPU inference");
            saved = *current;
        }
    }
    SAVED_PRIORITY_CLASS.store(saved);
    return true;
}

void restore_process_priority(bool lowered) {
    if (!lowered) return;
    if (CPU_INFERENCE_PRIORITY_DEPTH.fetch_sub(1) != 1) return;
    const std::uint32_t saved = SAVED_PRIORITY_CLASS.exchange(0);
    if (saved == 0) return;
    // A failure leaves the process lowered; nothing else can be done about it.
    (void)platform::current_platform().extras->set_process_priority_class(saved);
    log::debug(kLogTarget, "Process priority restored after CPU inference");
}

}  // namespace brimvale::platform
