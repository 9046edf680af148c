#pragma once
// Cancellation of the LLM post-processing: an LlmCancel holds the cancel
// flag that a local model's decode loop polls between tokens, and the slot
// holding the one-shot cancel signal of the post-processing that runs now,
// which the interface's cancel command fires. The program builds one in
// run(); the dictation's LLM step, the file translation, the router's cancel
// command and the local model are handed it.
//
// Only one post-processing can be cancelled through the slot: registering a
// second one cancels the first, which then ends with its text as it was
// before the LLM, exactly as if the user had cancelled it.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brimvale::engine::llm_step {

namespace detail {
struct CancelState;
}

class CancelSender;

// The receiving half of a one-shot cancel signal. It completes when the
// sending half fires or is destroyed without firing.
class CancelReceiver {
public:
    bool completed() const;
    // Runs `callback` once when the signal completes: at once, on the calling
    // thread, when it already has; else on the thread that fires. One callback
    // per receiver; a later call replaces an earlier one not yet run.
    void on_complete(std::function<void()> callback);

private:
    friend std::pair<CancelSender, CancelReceiver> make_cancel_signal();
    explicit CancelReceiver(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::CancelState> state_;
};

// The sending half. Firing completes the receiver (a no-op when the receiver
// is gone or the signal already completed); destroying it fires.
class CancelSender {
public:
    CancelSender(CancelSender&&) noexcept = default;
    CancelSender& operator=(CancelSender&& other) noexcept;
    CancelSender(const CancelSender&) = delete;
    CancelSender& operator=(const CancelSender&) = delete;
    ~CancelSender();

    void fire();

private:
    friend std::pair<CancelSender, CancelReceiver> make_cancel_signal();
    explicit CancelSender(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::CancelState> state_;
};

std::pair<CancelSender, CancelReceiver> make_cancel_signal();

// What `LlmCancel::register_postprocess_task` gives the post-processing that
// called it.
struct LlmPostprocessRegistration {
    CancelReceiver cancel;  // completes when the step should give up
    std::uint64_t id = 0;   // names this registration to `clear_postprocess_task`
};

// The cancel request and the registered post-processing's signal. A
// registration, its end and the cancel command all act on the value they
// are handed: a cancel sent through one value never stops a step registered
// on another.
class LlmCancel {
public:
    LlmCancel() = default;
    LlmCancel(const LlmCancel&) = delete;
    LlmCancel& operator=(const LlmCancel&) = delete;

    // The cancel request: set by the cancel command; cleared when a
    // post-processing registers and when the registered one finishes. A
    // local model stops generating at its next token while it is set.
    bool cancel_requested() const;

    // Clears the cancel flag, cancels the post-processing registered before
    // (if it is still registered) and puts this one in the slot.
    LlmPostprocessRegistration register_postprocess_task();

    // Ends registration `id`: when the slot still holds it (or was emptied by
    // a cancel command), clears the cancel flag and releases the signal. When
    // a later registration has taken the slot, nothing changes: the end of an
    // older post-processing must not cancel the newer one.
    void clear_postprocess_task(std::uint64_t id);

    // Clears the cancel flag when no post-processing is registered: a cancel
    // left over from an earlier run must not stop one that nobody can cancel
    // by its signal (the on-demand improvements register none). A registered
    // one keeps the flag, so a cancel that came after its registration still
    // counts.
    void clear_cancel_unless_registered();

    // Engine command `cancel_llm_postprocess`: sets the cancel flag, takes the
    // registered signal out of the slot and fires it. Answers
    // {"cancelled": true} whether or not anything was running.
    nlohmann::json cancel_postprocess();

private:
    // The sending half of the registered post-processing.
    struct Registered {
        std::uint64_t id;
        CancelSender sender;
    };
    // Takes the held signal out of the slot; the caller holds `slot_lock_`.
    std::optional<Registered> take_held_signal();

    std::atomic<bool> cancel_requested_{false};
    std::mutex slot_lock_;
    std::optional<Registered> slot_;
    std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace brimvale::engine::llm_step
