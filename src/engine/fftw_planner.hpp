#pragma once
// FFTW's planner is not thread-safe (executing a finished plan is): every plan
// creation and destruction in the process, and every fftwf_malloc'd buffer a
// plan is made over, goes through this one lock.

#include <mutex>

namespace brimvale::engine {

std::mutex& fftw_planner_lock();

}  // namespace brimvale::engine
