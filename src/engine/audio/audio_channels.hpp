#pragma once
// The small channels of the recording data path: a bounded or unbounded
// queue with one receiver and any number of senders (the audio chunk channel
// and the stream-error channel), and the stop signal (a watch value) of a recording.
// A receiver can hand both to one Waker, so that a single thread waits on
// several sources at once (the consumer loop).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/audio/audio_clock.hpp"

namespace brimvale::engine::audio {

// Shared wake-up of one waiting thread. Sources call notify(); the waiter
// takes a mark() before it looks at its sources and then waits for a
// notification after that mark, so one that comes between the look and the
// wait is never lost.
class Waker {
public:
    // What the waiter had seen when it took the mark.
    class Mark {
        friend class Waker;
        explicit Mark(std::uint64_t seq) : seq_(seq) {}
        std::uint64_t seq_ = 0;
    };

    void notify() {
        {
            std::lock_guard guard(m_);
            ++seq_;
        }
        cv_.notify_all();
    }
    Mark mark() {
        std::lock_guard guard(m_);
        return Mark(seq_);
    }
    // Waits until a notification after `seen` or the machine's clock reaches
    // `deadline`; true when notified.
    bool wait_until(Mark seen, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m_);
        return cv_.wait_until(lock, deadline, [&] { return seq_ != seen.seq_; });
    }
    // The same on `clock`, so that a manual clock in a test moves the deadline.
    bool wait_until(Mark seen, AudioClock& clock, AudioClock::time_point deadline) {
        std::unique_lock lock(m_);
        return clock.wait_until(lock, cv_, deadline, [&] { return seq_ != seen.seq_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t seq_ = 0;
};

namespace detail {
template <typename T>
struct ChannelCore {
    std::mutex m;
    std::deque<T> items;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::shared_ptr<Waker> waker;

    void wake() {
        std::shared_ptr<Waker> w;
        {
            std::lock_guard guard(m);
            w = waker;
        }
        if (w) w->notify();
    }
};
}  // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { acquire(); }
    Sender(const Sender& o) : core_(o.core_) { acquire(); }
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(Sender o) {
        std::swap(core_, o.core_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `item` without waiting. False (and the item is dropped) when the
    // channel is full or its receiver is gone.
    bool try_send(T item) {
        if (!core_) return false;
        {
            std::lock_guard guard(core_->m);
            if (!core_->receiver_alive) return false;
            if (core_->capacity != 0 && core_->items.size() >= core_->capacity) return false;
            core_->items.push_back(std::move(item));
        }
        core_->wake();
        return true;
    }

private:
    void acquire() {
        if (!core_) return;
        std::lock_guard guard(core_->m);
        ++core_->senders;
    }
    void release() {
        if (!core_) return;
        bool last = false;
        {
            std::lock_guard guard(core_->m);
            last = --core_->senders == 0;
        }
        if (last) core_->wake();
        core_.reset();
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        core_ = std::move(o.core_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    bool valid() const { return core_ != nullptr; }
    std::optional<T> try_recv() {
        if (!core_) return std::nullopt;
        std::lock_guard guard(core_->m);
        if (core_->items.empty()) return std::nullopt;
        T item = std::move(core_->items.front());
        core_->items.pop_front();
        return item;
    }
    // Nothing queued and no sender left: nothing will ever arrive.
    bool closed() const {
        if (!core_) return true;
        std::lock_guard guard(core_->m);
        return core_->items.empty() && core_->senders == 0;
    }
    std::size_t size() const {
        if (!core_) return 0;
        std::lock_guard guard(core_->m);
        return core_->items.size();
    }
    void set_waker(std::shared_ptr<Waker> waker) {
        if (!core_) return;
        std::lock_guard guard(core_->m);
        core_->waker = std::move(waker);
    }
    // Drops the receiving end: later sends fail.
    void close() {
        if (!core_) return;
        {
            std::lock_guard guard(core_->m);
            core_->receiver_alive = false;
            core_->items.clear();
            core_->waker.reset();
        }
        core_.reset();
    }

private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

// capacity 0: unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    core->capacity = capacity;
    return {Sender<T>(core), Receiver<T>(core)};
}

// A watch value of bool: publishing wakes every subscribed receiver, which
// then sees the value; a receiver reacts only to values published after it
// subscribed. A publication while nobody is subscribed leaves the stored
// value as it was.
class StopSignal {
public:
    class Subscription {
    public:
        // The newest value when one was published since the last look.
        std::optional<bool> changed();
        // The newest value published since this subscription began; false
        // when none was. Values from before the subscription never count.
        bool current();
        void set_waker(std::shared_ptr<Waker> waker);
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

    private:
        friend class StopSignal;
        Subscription(StopSignal* owner, std::uint64_t seen) : owner_(owner), seen_(seen), subscribed_at_(seen) {}
        StopSignal* owner_;
        std::uint64_t seen_;
        std::uint64_t subscribed_at_;
        std::shared_ptr<Waker> waker_;
    };

    void publish(bool value);
    bool value() const;
    std::unique_ptr<Subscription> subscribe();

private:
    mutable std::mutex m_;
    bool value_ = false;
    std::uint64_t version_ = 0;
    std::vector<Subscription*> subscribers_;
};

// Waits for the next item of `rx` until `deadline`: the item, or nothing
// when the deadline passed (`closed` stays false) or the channel ended
// (`closed` is set). `waker` must be the one `rx` was given.
template <typename T>
std::optional<T> receive_until(Receiver<T>& rx, Waker& waker, std::chrono::steady_clock::time_point deadline,
                               bool& closed) {
    for (;;) {
        const Waker::Mark seen = waker.mark();
        if (auto item = rx.try_recv()) return item;
        if (rx.closed()) {
            closed = true;
            return std::nullopt;
        }
        if (!waker.wait_until(seen, deadline)) return std::nullopt;
    }
}

// Hands every item that arrives before `deadline` to `take`. A channel that
// ends early only ends the items; the wait for the deadline goes on, so a
// listening window always lasts its full time.
template <typename T, typename Take>
void receive_all_until(Receiver<T>& rx, std::chrono::steady_clock::time_point deadline, Take take) {
    auto waker = std::make_shared<Waker>();
    rx.set_waker(waker);
    bool closed = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (closed) {
            std::this_thread::sleep_until(deadline);
            return;
        }
        if (auto item = receive_until(rx, *waker, deadline, closed)) take(std::move(*item));
    }
}

}  // namespace brimvale::engine::audio
