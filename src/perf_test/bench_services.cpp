/*
 * Keeps one process-wide set of benchmark services behind a lock: start-up code installs it, and
 * later callers fetch it by value.
 */
#include "perf_test/bench_services.hpp"

#include "locked_value.hpp"

namespace brimvale::perf_test {
namespace {

LockedValue<BenchServices>& installed() {
    static LockedValue<BenchServices> services;
    return services;
}

}  // namespace

void install_bench_services(BenchServices services) { installed().set(std::move(services)); }
BenchServices bench_services() { return installed().get(); }

}  // namespace brimvale::perf_test
