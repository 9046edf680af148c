#pragma once
// FFTW's planner is not thread-safe (executing a finished plan is): every plan
// creation and destruction in the process, and every fftwf_malloc'd buffer a
// plan is made over, runs inside with_fftw_planner, which holds the one lock
// they share.

#include <functional>

namespace brimvale::engine {

// Runs `work` while no other thread plans, destroys a plan or allocates
// FFTW buffers.
void with_fftw_planner(const std::function<void()>& work);

}  // namespace brimvale::engine
