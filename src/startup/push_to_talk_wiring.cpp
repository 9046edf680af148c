#include "startup/push_to_talk_wiring.hpp"

#include "engine/dictation/push_to_talk.hpp"
#include "hotkeys/ptt_actions.hpp"
#include "startup/setup_hook.hpp"

#include <memory>

namespace brimvale::startup {

void start_push_to_talk(const commands::ShellServices& shell, engine::dictation::Services& services) {
    auto actions = std::make_shared<hotkeys::PttActions>();
    start_push_to_talk_poller(shell, actions, engine::dictation::start_push_to_talk_taker(services, actions));
}

}  // namespace brimvale::startup
