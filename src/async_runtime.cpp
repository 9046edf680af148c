#include "async_runtime.hpp"

#include "log.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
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

void shutdown() {
    std::unique_ptr<Pools> taken;
    {
        std::lock_guard lock(g_pools_lock);
        g_stopped = true;
        taken = std::move(g_pools);
    }
    if (taken) {
        taken->tasks.join();
        taken->blocking.join();
    }
}

}  // namespace brimvale::runtime
