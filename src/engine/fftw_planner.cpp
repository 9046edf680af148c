#include "engine/fftw_planner.hpp"

#include <mutex>

namespace brimvale::engine {
namespace {

std::mutex& planner_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void with_fftw_planner(const std::function<void()>& work) {
    std::lock_guard guard(planner_lock());
    work();
}

}  // namespace brimvale::engine
