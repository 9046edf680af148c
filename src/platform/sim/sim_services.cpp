/*
 * Implements the small simulated services: autostart, graphics adapters, notifications, known
 * folders, extras and session facts. Each object holds its state behind its own lock, and the
 * service calls read or change that state while a test sets it directly. Where an error has been
 * set, the affected call returns it before touching anything, so a failed call leaves the state as
 * it was.
 */
#include "platform/sim/sim_services.hpp"

#include <cstdlib>

namespace brimvale::platform::sim {

Result<std::optional<AutostartEntry>> SimAutostart::query() {
    std::lock_guard guard(lock_);
    if (error_) return fail(*error_);
    return entry_;
}

Result<void> SimAutostart::enable(const std::filesystem::path& exe) {
    std::lock_guard guard(lock_);
    if (error_) return fail(*error_);
    entry_ = AutostartEntry{exe.string()};
    return {};
}

Result<void> SimAutostart::disable() {
    std::lock_guard guard(lock_);
    if (error_) return fail(*error_);
    entry_.reset();
    return {};
}

// Reads the stored entry even while fail_calls makes query fail, so a test can check that a failed
// enable or disable changed nothing.
std::optional<AutostartEntry> SimAutostart::entry() const {
    std::lock_guard guard(lock_);
    return entry_;
}

void SimAutostart::set_entry(std::optional<AutostartEntry> entry) {
    std::lock_guard guard(lock_);
    entry_ = std::move(entry);
}

void SimAutostart::fail_calls(std::optional<std::string> error) {
    std::lock_guard guard(lock_);
    error_ = std::move(error);
}

Result<std::vector<GpuAdapter>> SimGpu::adapters() {
    std::lock_guard guard(lock_);
    if (error_) return fail(*error_);
    return adapters_;
}

void SimGpu::set_adapters(std::vector<GpuAdapter> adapters) {
    std::lock_guard guard(lock_);
    adapters_ = std::move(adapters);
}

void SimGpu::fail_calls(std::optional<std::string> error) {
    std::lock_guard guard(lock_);
    error_ = std::move(error);
}

Result<NotificationId> SimNotifier::show(const Notification& notification) {
    std::lock_guard guard(lock_);
    // A failed show is not listed and uses up no id.
    if (error_) return fail(*error_);
    shown_.push_back({next_id_, notification});
    // The caller gets the id just stored in shown_, and the counter moves on afterwards.
    return next_id_++;
}

void SimNotifier::on_activated(std::function<void(NotificationId)> handler) {
    std::lock_guard guard(lock_);
    handler_ = std::move(handler);
}

std::vector<SimNotification> SimNotifier::shown() const {
    std::lock_guard guard(lock_);
    return shown_;
}

// Answers whether the id was ever shown, not whether a handler ran: a known id gives true even
// with no handler set. Entries stay in shown_, so the same notification can be activated again.
bool SimNotifier::activate(NotificationId id) {
    std::function<void(NotificationId)> handler;
    {
        std::lock_guard guard(lock_);
        bool known = false;
        for (const auto& n : shown_) known = known || n.id == id;
        if (!known) return false;
        // The handler is copied and then called without the lock, so it may itself show a
        // notification or replace the handler.
        handler = handler_;
    }
    if (handler) handler(id);
    return true;
}

void SimNotifier::fail_calls(std::optional<std::string> error) {
    std::lock_guard guard(lock_);
    error_ = std::move(error);
}

// The folders are worked out once, from the real environment at construction. Later changes to the
// environment have no effect, and only set() replaces the result.
SimKnownFolders::SimKnownFolders()
    : folders_(xdg_known_folders([](std::string_view name) -> std::optional<std::string> {
          // getenv needs a terminated string, which a string_view does not promise, hence the
          // copy. A variable that is set but empty is passed on as an empty string, not as
          // missing.
          const char* v = std::getenv(std::string(name).c_str());
          return v ? std::optional<std::string>(v) : std::nullopt;
      })) {}

KnownFolders SimKnownFolders::folders() {
    std::lock_guard guard(lock_);
    return folders_;
}

void SimKnownFolders::set(KnownFolders folders) {
    std::lock_guard guard(lock_);
    folders_ = std::move(folders);
}

Result<bool> SimExtras::is_elevated() {
    std::lock_guard guard(lock_);
    if (!state_.supported) return unsupported();
    return state_.elevated;
}

Result<void> SimExtras::relaunch_elevated(const std::vector<std::string>& args) {
    std::lock_guard guard(lock_);
    if (!state_.supported) return unsupported();
    // A set error comes before the prompt, so it is reported even when the prompt would be
    // declined. Only an accepted relaunch is added to the list.
    if (state_.relaunch_error) return fail(*state_.relaunch_error);
    if (!state_.prompt_accepts) return cancelled();
    state_.relaunches.push_back(args);
    return {};
}

Result<bool> SimExtras::elevated_autostart_exists() {
    std::lock_guard guard(lock_);
    if (!state_.supported) return unsupported();
    return state_.elevated_task.has_value();
}

Result<void> SimExtras::set_elevated_autostart(const std::optional<std::filesystem::path>& exe) {
    std::lock_guard guard(lock_);
    if (!state_.supported) return unsupported();
    if (state_.task_error) return fail(*state_.task_error);
    // The prompt matters only when not elevated already: an elevated process succeeds even if
    // prompt_accepts is false.
    if (!state_.elevated && !state_.prompt_accepts) return cancelled();
    // Passing no path removes the task, and elevated_autostart_exists then answers false.
    state_.elevated_task = exe;
    return {};
}

Result<void> SimExtras::promote_audio_thread(std::uint32_t sample_rate) {
    std::lock_guard guard(lock_);
    if (!state_.supported) return unsupported();
    // A zero rate is refused before the promotion is counted.
    if (sample_rate == 0) return fail("sample rate is 0");
    ++state_.promotions;
    return {};
}

Result<std::uint32_t> SimExtras::process_priority_class() {
    std::lock_guard guard(lock_);
    if (!state_.supported) return unsupported();
    return state_.priority_class;
}

Result<void> SimExtras::set_process_priority_class(std::uint32_t priority_class) {
    std::lock_guard guard(lock_);
    if (!state_.supported) return unsupported();
    if (state_.priority_error) return fail(*state_.priority_error);
    state_.priority_class = priority_class;
    // Each successful call is logged, even one that sets the class already in force.
    state_.priority_changes.push_back(priority_class);
    return {};
}

Result<bool> SimExtras::microphone_access_denied() {
    std::lock_guard guard(lock_);
    if (!state_.supported) return unsupported();
    return state_.microphone_denied;
}

SimExtras::State SimExtras::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

// Replaces everything, including the logged relaunches, promotions and priority changes. To alter
// one field, take state(), edit the copy and set it back; calls made in between are lost.
void SimExtras::set_state(State state) {
    std::lock_guard guard(lock_);
    state_ = std::move(state);
}

SessionFacts SimDesktopSession::facts() const {
    std::lock_guard hold(lock_);
    return facts_;
}

// facts() hands out copies, so a caller sees the new facts only when it asks again.
void SimDesktopSession::set_facts(SessionFacts facts) {
    std::lock_guard hold(lock_);
    facts_ = std::move(facts);
}

}  // namespace brimvale::platform::sim
