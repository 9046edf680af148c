/*
 * Keeps one process-wide parsed list behind a shared mutex: a load fills it when it is absent,
 * readers get it through a callback, and a drop empties it.
 */
#include "engine/voice_commands/voice_commands_cache.hpp"

#include "settings/settings_cache.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>

namespace brimvale::engine::voice_commands {
namespace {

struct VoiceCommandsCache {
    std::shared_mutex lock;
    std::optional<std::vector<VoiceCommand>> list;
};

VoiceCommandsCache& cache() {
    static VoiceCommandsCache instance;
    return instance;
}

}  // namespace

void load_voice_commands() {
    auto& c = cache();
    {
        std::shared_lock read(c.lock);
        if (c.list) return;
    }
    // A shared_mutex cannot turn a read lock into a write lock, so the first is released and the
    // check repeated.
    std::unique_lock write(c.lock);
    if (c.list) return;  // another task loaded it meanwhile
    c.list = parse_voice_commands(settings_cache::get_or_null("voice_commands_list"));
}

// `read` must not load or drop the list itself: that would lock the same mutex twice on one
// thread.
void with_voice_commands(const std::function<void(const std::vector<VoiceCommand>&)>& read) {
    static const std::vector<VoiceCommand> kNone;
    auto& c = cache();
    std::shared_lock guard(c.lock);
    read(c.list ? *c.list : kNone);
}

void drop_voice_commands_cache() {
    auto& c = cache();
    std::unique_lock guard(c.lock);
    c.list.reset();
}

}  // namespace brimvale::engine::voice_commands
