#include "log/log.hpp"

#include "log/log_backend.hpp"

#include <fmt/format.h>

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

// Longest message written whole: a longer one (a megabyte of command name
// sent by a page) is cut there and says how much was left out.
constexpr std::size_t kMaxLogMessageBytes = 16 * 1024;

std::string cut_log_message(std::string_view message) {
    std::size_t keep = kMaxLogMessageBytes;
    // Never cut inside a UTF-8 sequence: move back until the cut falls just
    // before the first byte of a character.
    while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
    return fmt::format("{}… ({} bytes cut)", message.substr(0, keep), message.size() - keep);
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
        if (message.size() > kMaxLogMessageBytes) {
            b->write(level, target, cut_log_message(message));
            return;
        }
        b->write(level, target, message);
    } catch (...) {
        // A logging failure must never take the caller down.
    }
}

}  // namespace brimvale::log
