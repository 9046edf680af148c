#include "platform/platform.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace brimvale::platform {
namespace {

struct Registry {
    std::mutex lock;
    std::shared_ptr<Platform> current;
    // Platforms replaced by a later install: references to them may still be
    // held, so they live until exit.
    std::vector<std::shared_ptr<Platform>> retired;
};

Registry& registry() {
    static Registry* instance = new Registry();  // never destroyed: used until exit
    return *instance;
}

bool complete(const Platform& p) {
    return p.keyboard && p.input && p.clipboard && p.windows && p.processes && p.audio && p.audio_output &&
           p.system_audio && p.credentials && p.autostart && p.gpu && p.notifier &&
           p.file_watcher && p.known_folders && p.extras && p.system_facts && p.opener &&
           p.icons && p.programs && p.network && p.display_events && p.dumps;
}

}  // namespace

Platform& current_platform() {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (!r.current) r.current = make_linux_platform();
    return *r.current;
}

void install_platform(std::shared_ptr<Platform> platform) {
    if (!platform || !complete(*platform)) std::abort();  // a half-built platform is a programming error
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (r.current) r.retired.push_back(std::move(r.current));
    r.current = std::move(platform);
}

}  // namespace brimvale::platform
