/*
 * A sender and a receiver share one state, which completes once and then runs the stored callback.
 * LlmCancel keeps the sender of the current registration in a slot guarded by slot_lock_, beside
 * an atomic flag that can be polled without the lock. Registering, ending and cancelling move the
 * sender out under the lock and fire it after releasing it.
 */
#include "engine/llm_step/llm_cancel.hpp"

namespace brimvale::engine::llm_step {

namespace detail {
struct CancelState {
    std::mutex lock;
    bool completed = false;
    std::function<void()> callback;
};
}  // namespace detail

namespace {

// A moved-from sender has a null state, so destroying it completes nothing. When the destructor
// follows fire(), it finds completed set and returns, so the stored callback runs once.
void complete(const std::shared_ptr<detail::CancelState>& state) {
    if (!state) return;
    std::function<void()> callback;
    {
        std::lock_guard guard(state->lock);
        if (state->completed) return;
        state->completed = true;
        callback = std::move(state->callback);
    }
    // Outside the lock: the callback may take locks of its own.
    if (callback) callback();
}

}  // namespace

bool CancelReceiver::completed() const {
    std::lock_guard guard(state_->lock);
    return state_->completed;
}

void CancelReceiver::on_complete(std::function<void()> callback) {
    {
        std::lock_guard guard(state_->lock);
        // Tested under the lock that complete() takes, so a callback handed over while another
        // thread fires is either stored in time or run below, never lost.
        if (!state_->completed) {
            state_->callback = std::move(callback);
            return;
        }
    }
    callback();
}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
    if (this != &other) {
        complete(state_);
        state_ = std::move(other.state_);
    }
    return *this;
}

CancelSender::~CancelSender() { complete(state_); }

void CancelSender::fire() { complete(state_); }

std::pair<CancelSender, CancelReceiver> make_cancel_signal() {
    auto state = std::make_shared<detail::CancelState>();
    return {CancelSender(state), CancelReceiver(state)};
}

bool LlmCancel::cancel_requested() const { return cancel_requested_.load(); }

// The caller fires the taken signal after releasing the lock, so the lock is
// held only for a few instructions and never while a cancelled step wakes up.
std::optional<LlmCancel::Registered> LlmCancel::take_held_signal() {
    std::optional<Registered> taken;
    // The swap leaves slot_ empty; moving from the optional would leave it engaged with a spent
    // sender, and the slot would still count as registered.
    taken.swap(slot_);
    return taken;
}

LlmPostprocessRegistration LlmCancel::register_postprocess_task() {
    auto [sender, receiver] = make_cancel_signal();
    const std::uint64_t id = next_id_.fetch_add(1);
    cancel_requested_.store(false);
    std::optional<Registered> earlier;
    {
        std::lock_guard guard(slot_lock_);
        earlier = take_held_signal();
        slot_.emplace(Registered{id, std::move(sender)});
    }
    if (earlier) earlier->sender.fire();
    return {std::move(receiver), id};
}

void LlmCancel::clear_postprocess_task(std::uint64_t id) {
    std::optional<Registered> own;
    {
        std::lock_guard guard(slot_lock_);
        // With ids 1 and 2 registered in turn, ending 1 finds 2 here and leaves flag and signal
        // alone. An empty slot passes, so the flag set by a cancel command is cleared.
        if (slot_ && slot_->id != id) return;
        cancel_requested_.store(false);
        own = take_held_signal();
    }
    if (own) own->sender.fire();
}

void LlmCancel::clear_cancel_unless_registered() {
    bool registered = false;
    {
        std::lock_guard guard(slot_lock_);
        registered = slot_.has_value();
    }
    if (!registered) cancel_requested_.store(false);
}

nlohmann::json LlmCancel::cancel_postprocess() {
    cancel_requested_.store(true);
    std::optional<Registered> held;
    {
        std::lock_guard guard(slot_lock_);
        held = take_held_signal();
    }
    if (held) held->sender.fire();
    return {{"cancelled", true}};
}

}  // namespace brimvale::engine::llm_step
