/*
 * Keeps a table of the variables this process changed for itself and builds from it the
 * environment for the programs it starts. Overrides enter the mutex-guarded table as they are set;
 * child_environment copies environ and passes it, with a snapshot of the table, through
 * restore_overridden.
 */
#include "platform/linux/own_environment.hpp"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace brimvale::platform::linux {
namespace {

std::mutex g_lock;
std::vector<OwnOverride> g_overrides;

}  // namespace

void override_for_own_process(const std::string& name, const std::string& own) {
    std::lock_guard hold(g_lock);
    const char* now = std::getenv(name.c_str());
    bool known = false;
    for (auto& entry : g_overrides) {
        if (entry.name != name) continue;
        entry.own = own;
        known = true;
    }
    // The old value is copied before setenv, which may invalidate the pointer getenv gave.
    if (!known) g_overrides.push_back({name, now ? now : "", own});
    ::setenv(name.c_str(), own.c_str(), 1);
}

std::vector<OwnOverride> own_overrides() {
    std::lock_guard hold(g_lock);
    return g_overrides;
}

std::vector<std::string> restore_overridden(std::vector<std::string> environment,
                                            const std::vector<OwnOverride>& overrides) {
    for (const auto& entry : overrides) {
        // The equals sign keeps GDK_BACKEND from matching a longer name that starts the same.
        const std::string prefix = entry.name + "=";
        for (auto& line : environment) {
            if (line.compare(0, prefix.size(), prefix) == 0) line = prefix + entry.original;
        }
    }
    return environment;
}

std::vector<std::string> child_environment() {
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
    return restore_overridden(std::move(environment), own_overrides());
}

ChildEnvironment::ChildEnvironment() : entries_(child_environment()) {
    pointers_.reserve(entries_.size() + 1);
    // The pointers reach into entries_, so it must not change after this.
    for (auto& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
}

}  // namespace brimvale::platform::linux
