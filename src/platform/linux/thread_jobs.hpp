#pragma once
// Work handed to a thread of our own that sleeps in poll(): post() queues a
// job and wakes the poll through a pipe; the thread watches wake_fd(), drains
// it and runs the queued jobs in the order they came.

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <mutex>

namespace brimvale::platform::linux {

class ThreadJobs {
public:
    ThreadJobs() {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    }
    ~ThreadJobs() {
        if (fds_[0] >= 0) close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
    }
    ThreadJobs(const ThreadJobs&) = delete;
    ThreadJobs& operator=(const ThreadJobs&) = delete;

    // Readable while the thread has been woken; -1 without a pipe.
    int wake_fd() const { return fds_[0]; }

    void post(std::function<void()> job) {
        {
            std::lock_guard g(lock_);
            jobs_.push_back(std::move(job));
        }
        wake();
    }

    // Wakes the thread without a job (e.g. to see that it should stop).
    void wake() {
        if (fds_[1] >= 0) {
            const char b = 1;
            (void)!write(fds_[1], &b, 1);
        }
    }

    // On the thread: empties the pipe after poll() saw it readable.
    void drain_wake() {
        char buf[64];
        while (fds_[0] >= 0 && read(fds_[0], buf, sizeof buf) > 0) {
        }
    }

    // On the thread: runs every queued job, also those queued meanwhile.
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard g(lock_);
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

private:
    int fds_[2] = {-1, -1};
    std::mutex lock_;
    std::deque<std::function<void()>> jobs_;
};

}  // namespace brimvale::platform::linux
