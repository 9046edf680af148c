/*
 * An invocation is routed by its command prefix, to the shell's plugin commands or to the back
 * end's handler, and its result, refusal or error goes back through one responder. Copies of a
 * wrapped responder share one state, whose atomic flag lets a single answer through. A handler may
 * keep a copy and answer later; if the last copy goes first, the state's destructor sends an error
 * instead.
 */
#include "shell/invoke_dispatch.hpp"

#include "errors/exception_text.hpp"
#include "shell/plugin_commands.hpp"

#include "log/log.hpp"

#include <atomic>
#include <exception>
#include <memory>

namespace brimvale::shell {
namespace {

constexpr std::string_view kLogTarget = "brimvale_lib::shell::ipc";

// Shared by every copy of one responder. The destructor is the "dropped"
// signal: copies of std::function share this through the shared_ptr.
class OnceState {
public:
    OnceState(std::string cmd, Responder deliver) : cmd_(std::move(cmd)), deliver_(std::move(deliver)) {}
    OnceState(const OnceState&) = delete;
    OnceState& operator=(const OnceState&) = delete;

    ~OnceState() {
        if (answered_.exchange(true)) return;
        log::warn(kLogTarget, "command {} was dropped without an answer", cmd_);
        pass_on(tl::unexpected(unanswered_command_error(cmd_)));
    }

    void answer(InvokeResult result) {
        // The flag is set before delivery, so of two racing threads one delivers, and a delivery
        // that throws is logged but not tried again.
        if (answered_.exchange(true)) {
            log::warn(kLogTarget, "command {} answered more than once; later answer ignored", cmd_);
            return;
        }
        pass_on(std::move(result));
    }

private:
    // Also runs from the destructor, where an escaping exception would end the process, so both
    // catches stop it here.
    void pass_on(InvokeResult result) noexcept {
        try {
            if (deliver_) deliver_(std::move(result));
        } catch (const std::exception& e) {
            log::error(kLogTarget, "delivering the answer of {} failed: {}", cmd_, e.what());
        } catch (...) {
            log::error(kLogTarget, "delivering the answer of {} failed", cmd_);
        }
    }

    std::string cmd_;
    Responder deliver_;
    std::atomic<bool> answered_{false};
};

}  // namespace

std::string unanswered_command_error(const std::string& cmd) {
    return "command " + cmd + " ended without an answer";
}

Responder answer_once(const std::string& cmd, Responder deliver) {
    auto state = std::make_shared<OnceState>(cmd, std::move(deliver));
    // The local pointer ends with this call, leaving the returned responder and its copies as the
    // only owners.
    return [state](InvokeResult result) { state->answer(std::move(result)); };
}

void run_invoke_handler(Shell& shell, const InvokeHandler& handler, Invocation& invocation) {
    // A handler may move the responder out of the invocation; answering
    // through an empty std::function would throw.
    const auto answer = [&invocation](InvokeResult result) {
        if (invocation.respond) invocation.respond(std::move(result));
    };
    // The shell's own commands are decided here, against the grant table,
    // never by the back end's handler.
    if (invocation.cmd.starts_with(kPluginCommandPrefix)) {
        try {
            run_plugin_command(shell, invocation);
        } catch (const std::exception& e) {
            answer(tl::unexpected("command " + invocation.cmd + " failed: " + exception_text(e, kLogTarget)));
        }
        return;
    }
    bool accepted = false;
    try {
        // An empty handler counts as a refusal; true only means accepted, as the answer may still
        // be pending.
        accepted = handler && handler(invocation);
    } catch (const std::exception& e) {
        answer(tl::unexpected("command " + invocation.cmd + " failed: " + exception_text(e, kLogTarget)));
        return;
    } catch (...) {
        log::error(kLogTarget, "command {} threw", invocation.cmd);
        answer(tl::unexpected("command " + invocation.cmd + " failed"));
        return;
    }
    // If the handler answered and still returned false, a responder from answer_once ignores this
    // second answer with a warning.
    if (!accepted) answer(tl::unexpected(InvokeError(unknown_command_error(invocation.cmd), ErrorCode::NotFound)));
}

}  // namespace brimvale::shell
