/*
 * Holds the process-wide running mark, test number and cancel flag. Setting the flag raises a
 * version number and signals each subscriber's eventfd; a subscriber compares that version with
 * the one it last saw, and reading the flag catches up and empties its descriptor. The cell's
 * mutex covers value, version and subscriber list together, so a reader cannot see a new version
 * with an old value.
 */
#include "perf_test/bench_state.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

namespace brimvale::perf_test {
namespace {

std::atomic<bool> g_running{false};
std::atomic<std::uint64_t> g_generation{0};

// The watch cell: value and version under one lock, with the descriptors of
// the live subscribers, each signalled on every change.
struct CancelCell {
    std::mutex mutex;
    bool value = false;
    std::uint64_t version = 0;
    std::vector<int> subscribers;
};

CancelCell& cell() {
    static CancelCell c;
    return c;
}

void drain(int fd) {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool bench_running() { return g_running.load(); }

bool try_mark_bench_running() {
    bool expected = false;
    // Test and set are one atomic step, so of two simultaneous starts just one gets true.
    return g_running.compare_exchange_strong(expected, true);
}

void clear_bench_running() { g_running.store(false); }

std::uint64_t bench_generation() { return g_generation.load(); }
// fetch_add answers the old value, hence the + 1: the first test after 0 gets number 1.
std::uint64_t next_bench_generation() { return g_generation.fetch_add(1) + 1; }

CancelSubscription::CancelSubscription(UniqueFd fd, std::uint64_t seen) : fd_(std::move(fd)), seen_(seen) {}

CancelSubscription::CancelSubscription(CancelSubscription&& other) noexcept
    : fd_(std::move(other.fd_)), seen_(other.seen_) {}

CancelSubscription::~CancelSubscription() {
    if (fd_.get() < 0) return;
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    // Removal under the lock comes before fd_ is destroyed, so set_bench_cancel cannot write to a
    // descriptor that is already gone.
    std::erase(c.subscribers, fd_.get());
}

bool CancelSubscription::changed() const {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    return c.version != seen_;
}

bool CancelSubscription::read_and_mark_seen() {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    seen_ = c.version;
    // Draining under the same lock as the version update keeps the descriptor and seen_ in step.
    // The descriptor is non-blocking, so draining an empty one returns at once.
    if (fd_.get() >= 0) drain(fd_.get());
    return c.value;
}

CancelSubscription subscribe_bench_cancel() {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Without a descriptor the subscriber still sees changes through
    // changed(); only a poll on it is impossible.
    if (fd.get() >= 0) c.subscribers.push_back(fd.get());
    return CancelSubscription(std::move(fd), c.version);
}

void set_bench_cancel(bool value) {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    c.value = value;
    // The version rises even when the value stays the same, so setting true twice counts as two
    // changes.
    ++c.version;
    const std::uint64_t one = 1;
    for (int fd : c.subscribers) {
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

bool bench_cancel_value() {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    return c.value;
}

void reset_bench_state_for_testing() {
    g_running.store(false);
    g_generation.store(0);
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    c.value = false;
}

}  // namespace brimvale::perf_test
