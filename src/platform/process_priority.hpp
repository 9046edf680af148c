#pragma once
// Lowers the whole process to below-normal priority while Whisper inference
// runs on the CPU, so the desktop stays responsive while every core decodes,
// and puts the previous priority class back when the last such inference
// ends. Overlapping inferences share one lowering: the first lowers, the last
// restores. A failed read or change of the class leaves nothing to restore.
// Where the system has no process-wide class (Linux; see
// linux_basic_services.hpp) nothing changes.
// Log target `brimvale_lib::desktop::process_priority`.

#include <cstdint>

namespace brimvale::platform {

// BELOW_NORMAL_PRIORITY_CLASS.
inline constexpr std::uint32_t kBelowNormalPriorityClass = 0x4000;

// Called before an inference. Nothing happens for a model on the GPU
// (false); otherwise the inference joins the lowering and the answer is true,
// meaning restore_process_priority(true) must follow.
bool lower_process_priority(bool model_on_gpu);
// Called after the inference with lower_process_priority's answer.
void restore_process_priority(bool lowered);

// Holds a CPU inference's share of the lowering for its scope.
class CpuInferencePriority {
public:
    explicit CpuInferencePriority(bool model_on_gpu) : lowered_(lower_process_priority(model_on_gpu)) {}
    ~CpuInferencePriority() { restore_process_priority(lowered_); }
    CpuInferencePriority(const CpuInferencePriority&) = delete;
    CpuInferencePriority& operator=(const CpuInferencePriority&) = delete;

private:
    bool lowered_;
};

}  // namespace brimvale::platform
