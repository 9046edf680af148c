#include "engine/voice_commands/voice_commands_cache.hpp"

#include "settings_cache.hpp"
#include "settings_file.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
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

// A settings file larger than this is not read for the records: real files
// are a few kilobytes.
constexpr std::uintmax_t kMaxSettingsTextBytes = 2 * 1024 * 1024;

// settings.json's text when it is a regular file of a sane size; nothing
// otherwise (a FIFO or a device must never be opened and waited on).
std::optional<std::string> settings_text() {
    const auto path = settings_cache::settings_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxSettingsTextBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<VoiceCommand> read_voice_commands_setting() {
    const auto list = settings_cache::get_or_null(std::string(kVoiceCommandsSetting));
    if (list.is_array()) {
        if (const auto text = settings_text()) {
            if (auto records = parse_voice_commands_in_settings(*text, list)) return std::move(*records);
        }
    }
    return parse_voice_commands(list);
}

void load_voice_commands() {
    auto& c = cache();
    {
        std::shared_lock read(c.lock);
        if (c.list) return;
    }
    std::unique_lock write(c.lock);
    if (c.list) return;  // another task loaded it meanwhile
    c.list = read_voice_commands_setting();
}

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
