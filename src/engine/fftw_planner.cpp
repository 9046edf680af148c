#include "engine/fftw_planner.hpp"

namespace brimvale::engine {

std::mutex& fftw_planner_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace brimvale::engine
