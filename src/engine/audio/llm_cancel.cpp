#include "engine/audio/llm_cancel.hpp"

#include <atomic>
#include <mutex>
#include <optional>

namespace brimvale::engine::audio {

namespace detail {
struct CancelState {
    std::mutex lock;
    bool completed = false;
    std::function<void()> callback;
};
}  // namespace detail

namespace {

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

// What llm_cancel_requested() answers.
std::atomic<bool> g_cancel_requested{false};

// The sending half of the registered post-processing.
struct Registered {
    std::uint64_t id;
    CancelSender sender;
};
std::mutex g_slot_lock;
std::optional<Registered> g_slot;
std::atomic<std::uint64_t> g_next_id{1};

// Takes the held signal out of the slot; the caller holds `g_slot_lock` and
// fires the taken signal after releasing it, so the lock is held only for a
// few instructions and never while a cancelled step wakes up.
std::optional<Registered> take_held_signal() {
    std::optional<Registered> taken;
    taken.swap(g_slot);
    return taken;
}

}  // namespace

bool CancelReceiver::completed() const {
    std::lock_guard guard(state_->lock);
    return state_->completed;
}

void CancelReceiver::on_complete(std::function<void()> callback) {
    {
        std::lock_guard guard(state_->lock);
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

bool llm_cancel_requested() { return g_cancel_requested.load(); }

LlmPostprocessRegistration register_llm_postprocess_task() {
    auto [sender, receiver] = make_cancel_signal();
    const std::uint64_t id = g_next_id.fetch_add(1);
    g_cancel_requested.store(false);
    std::optional<Registered> earlier;
    {
        std::lock_guard guard(g_slot_lock);
        earlier = take_held_signal();
        g_slot.emplace(Registered{id, std::move(sender)});
    }
    if (earlier) earlier->sender.fire();
    return {std::move(receiver), id};
}

void clear_llm_postprocess_task(std::uint64_t id) {
    std::optional<Registered> own;
    {
        std::lock_guard guard(g_slot_lock);
        if (g_slot && g_slot->id != id) return;
        g_cancel_requested.store(false);
        own = take_held_signal();
    }
    if (own) own->sender.fire();
}

void clear_llm_cancel_unless_registered() {
    bool registered = false;
    {
        std::lock_guard guard(g_slot_lock);
        registered = g_slot.has_value();
    }
    if (!registered) g_cancel_requested.store(false);
}

nlohmann::json cancel_llm_postprocess() {
    g_cancel_requested.store(true);
    std::optional<Registered> held;
    {
        std::lock_guard guard(g_slot_lock);
        held = take_held_signal();
    }
    if (held) held->sender.fire();
    return {{"cancelled", true}};
}

}  // namespace brimvale::engine::audio
