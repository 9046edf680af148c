#include "runtime/async_runtime.hpp"

#include "log/log.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace brimvale::runtime {
namespace {

constexpr auto kLogTarget = "brimvale_lib::async_runtime";
// Blocking work is mostly I/O or inference waiting on locks; a fixed pool of
// this size keeps a burst of file work from queuing behind one model load.
constexpr unsigned kBlockingPoolThreads = 16;

struct Pools {
    asio::thread_pool tasks{std::max(2u, std::thread::hardware_concurrency())};
    asio::thread_pool blocking{kBlockingPoolThreads};
};

std::mutex g_pools_lock;
std::unique_ptr<Pools> g_pools;
std::atomic<bool> g_stopped{false};

// The timers of call_at that have not fired yet, cancelled at shutdown so
// that the pool's join does not wait for them.
std::mutex g_timers_lock;
std::set<std::shared_ptr<asio::steady_timer>> g_timers;

// Runs a task so that an escaping exception is logged instead of ending the
// worker thread (and with it the process).
std::function<void()> guarded(std::function<void()> task) {
    return [task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            log::error(kLogTarget, "task failed: {}", e.what());
        } catch (...) {
            log::error(kLogTarget, "task failed with an unknown exception");
        }
    };
}

Pools* pools() {
    std::lock_guard lock(g_pools_lock);
    if (g_stopped) return nullptr;
    if (!g_pools) g_pools = std::make_unique<Pools>();
    return g_pools.get();
}

}  // namespace

void spawn(std::function<void()> task) {
    if (auto* p = pools()) {
        asio::post(p->tasks, guarded(std::move(task)));
    } else {
        guarded(std::move(task))();
    }
}

void spawn_blocking(std::function<void()> task) {
    if (auto* p = pools()) {
        asio::post(p->blocking, guarded(std::move(task)));
    } else {
        guarded(std::move(task))();
    }
}

void call_at(std::chrono::steady_clock::time_point deadline, std::function<void()> task) {
    std::lock_guard lock(g_pools_lock);
    if (g_stopped) return;
    if (!g_pools) g_pools = std::make_unique<Pools>();
    auto timer = std::make_shared<asio::steady_timer>(g_pools->tasks.get_executor(), deadline);
    {
        std::lock_guard timers(g_timers_lock);
        g_timers.insert(timer);
    }
    timer->async_wait([timer, task = guarded(std::move(task))](const std::error_code& error) {
        {
            std::lock_guard timers(g_timers_lock);
            g_timers.erase(timer);
        }
        if (!error) task();
    });
}

void shutdown() {
    std::unique_ptr<Pools> taken;
    {
        std::lock_guard lock(g_pools_lock);
        g_stopped = true;
        taken = std::move(g_pools);
    }
    {
        std::lock_guard timers(g_timers_lock);
        for (const auto& timer : g_timers) timer->cancel();
    }
    if (taken) {
        taken->tasks.join();
        taken->blocking.join();
    }
}

}  // namespace brimvale::runtime
