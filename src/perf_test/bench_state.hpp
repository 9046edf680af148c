#pragma once
// The process-wide state of the performance test: bench_running() (a test
// task exists), bench_generation() (the number of the latest test) and the
// cancel flag (a watch cell: the last value plus a change signal every subscriber can
// wait on, also from poll(2) through a descriptor). The test meets its
// commands and the recording start only through these.

#include "unique_fd.hpp"

#include <cstdint>

namespace brimvale::perf_test {

// Whether a test task exists.
bool bench_running();
// The compare-and-swap from false to true; false when a test already runs.
bool try_mark_bench_running();
void clear_bench_running();

// The number of the latest test: the current value, and the increment that answers the
// new value.
std::uint64_t bench_generation();
std::uint64_t next_bench_generation();

// A subscriber of the cancel flag. It starts having seen the value of the moment
// it subscribed; each later set() counts as a change until it is marked seen.
class CancelSubscription {
public:
    CancelSubscription(CancelSubscription&& other) noexcept;
    CancelSubscription& operator=(CancelSubscription&&) = delete;
    CancelSubscription(const CancelSubscription&) = delete;
    CancelSubscription& operator=(const CancelSubscription&) = delete;
    ~CancelSubscription();

    // Readable (POLLIN) while a change is unseen.
    int fd() const { return fd_.get(); }
    // True while a set() since the last mark is unseen.
    bool changed() const;
    // `bench_cancel_requested`: the current value; marks it seen.
    bool read_and_mark_seen();

private:
    friend CancelSubscription subscribe_bench_cancel();
    CancelSubscription(UniqueFd fd, std::uint64_t seen);
    UniqueFd fd_;
    std::uint64_t seen_ = 0;
};

// The cancel flag.
CancelSubscription subscribe_bench_cancel();
void set_bench_cancel(bool value);
bool bench_cancel_value();

// Tests only: not running, generation 0, cancel false.
void reset_bench_state_for_testing();

}  // namespace brimvale::perf_test
