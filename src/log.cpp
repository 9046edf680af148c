#include "log.hpp"

#include "log_backend.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace brimvale::log {
namespace {

std::atomic<Backend*> g_backend{nullptr};

// Owns every backend ever installed; never shrinks, so a pointer loaded by a
// logging thread stays valid even after a replacement.
std::mutex g_keep_mutex;
std::vector<std::shared_ptr<Backend>>& kept_backends() {
    static auto* kept = new std::vector<std::shared_ptr<Backend>>();  // outlives static destruction
    return *kept;
}

}  // namespace

void install_backend(std::shared_ptr<Backend> backend) {
    std::lock_guard lock(g_keep_mutex);
    Backend* raw = backend.get();
    if (backend) kept_backends().push_back(std::move(backend));
    g_backend.store(raw, std::memory_order_release);
}

bool enabled(Level level) {
    const Backend* b = g_backend.load(std::memory_order_acquire);
    return b && b->enabled(level);
}

void write(Level level, std::string_view target, std::string_view message) {
    Backend* b = g_backend.load(std::memory_order_acquire);
    if (!b) return;
    try {
        b->write(level, target, message);
    } catch (...) {
        // A logging failure must never take the caller down.
    }
}

}  // namespace brimvale::log
