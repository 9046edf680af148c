/*
 * Implements a watch cell for the cancel flag and the claim on the single running test. set_cancel
 * stores the value, raises the version and signals each subscriber's eventfd; a subscription
 * compares its own seen version with the current one. All of this happens under cancel_lock_, so
 * value, version and descriptors stay in step.
 */
#include "runtime/bench_state.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

namespace brimvale::runtime {
namespace {

// One read resets the eventfd counter however many writes preceded it. The descriptor is
// non-blocking, so an empty counter fails with EAGAIN and ends the loop.
void drain(int fd) {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool BenchState::try_mark_running() {
    bool expected = false;
    return running_.compare_exchange_strong(expected, true);
}

CancelSubscription::CancelSubscription(BenchState& state, UniqueFd fd, std::uint64_t seen)
    : state_(&state), fd_(std::move(fd)), seen_(seen) {}

CancelSubscription::CancelSubscription(CancelSubscription&& other) noexcept
    : state_(other.state_), fd_(std::move(other.fd_)), seen_(other.seen_) {}

CancelSubscription::~CancelSubscription() {
    if (fd_.get() < 0) return;
    // The number leaves the list before fd_ itself is destroyed, so set_cancel cannot write to a
    // descriptor that is already gone.
    std::lock_guard lock(state_->cancel_lock_);
    std::erase(state_->subscribers_, fd_.get());
}

bool CancelSubscription::changed() const {
    std::lock_guard lock(state_->cancel_lock_);
    return state_->cancel_version_ != seen_;
}

bool CancelSubscription::read_and_mark_seen() {
    std::lock_guard lock(state_->cancel_lock_);
    // Marking, draining and reading share one lock hold, so a concurrent set_cancel is either
    // fully included or still unseen afterwards.
    seen_ = state_->cancel_version_;
    if (fd_.get() >= 0) drain(fd_.get());
    return state_->cancel_;
}

CancelSubscription BenchState::subscribe_cancel() {
    std::lock_guard lock(cancel_lock_);
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Without a descriptor the subscriber still sees changes through
    // changed(); only a poll on it is impossible.
    if (fd.get() >= 0) subscribers_.push_back(fd.get());
    return CancelSubscription(*this, std::move(fd), cancel_version_);
}

void BenchState::set_cancel(bool value) {
    std::lock_guard lock(cancel_lock_);
    cancel_ = value;
    // Setting the same value again also counts as a change.
    ++cancel_version_;
    const std::uint64_t one = 1;
    for (int fd : subscribers_) {
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

bool BenchState::cancel_value() const {
    std::lock_guard lock(cancel_lock_);
    return cancel_;
}

}  // namespace brimvale::runtime
