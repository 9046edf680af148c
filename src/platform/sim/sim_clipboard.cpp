/*
 * Keeps a clipboard and a primary selection in memory, each with a flag telling whether its
 * content came from the program. Interface calls that read or write text first use up a planned
 * failure, if one is left, while the test's own calls bypass it. Pastes are counted only when they
 * take the program's text, and one mutex guards the state used here.
 */
#include "platform/sim/sim_clipboard.hpp"

namespace brimvale::platform::sim {

// Expects the caller to hold the lock. After fail_next(2, ...) the next two calls that ask here
// get the error and the third goes through.
std::optional<std::string> SimClipboard::take_failure() {
    if (failures_left_ == 0) return std::nullopt;
    --failures_left_;
    return failure_;
}

Result<std::optional<std::string>> SimClipboard::text() {
    std::lock_guard guard(lock_);
    if (auto f = take_failure()) return fail(*f);
    return text_;
}

Result<void> SimClipboard::set_text(std::string_view utf8, bool hidden) {
    std::lock_guard guard(lock_);
    if (auto f = take_failure()) return fail(*f);
    // Comes after the failure check, so a refused write still uses up a planned failure. Neither
    // the change count nor the history moves.
    if (refuse_writes_) return {};
    text_ = std::string(utf8);
    text_ours_ = true;
    ++changes_;
    history_.push_back({text_, hidden, false});
    return {};
}

Result<std::uint64_t> SimClipboard::change_count() {
    std::lock_guard guard(lock_);
    return changes_;
}

Result<std::optional<std::string>> SimClipboard::primary_text() {
    std::lock_guard guard(lock_);
    if (auto f = take_failure()) return fail(*f);
    return primary_;
}

Result<void> SimClipboard::set_primary_text(std::string_view utf8) {
    std::lock_guard guard(lock_);
    if (auto f = take_failure()) return fail(*f);
    primary_ = std::string(utf8);
    primary_ours_ = true;
    return {};
}

Result<void> SimClipboard::release_primary() {
    std::lock_guard guard(lock_);
    // Only the program's own selection is cleared; text selected by another program stays.
    if (primary_ours_) {
        primary_.reset();
        primary_ours_ = false;
    }
    return {};
}

Result<std::uint64_t> SimClipboard::handed_out_count(std::uint64_t reader_window) {
    std::lock_guard guard(lock_);
    // Window 0 asks for the total over all readers, clipboard and primary pastes together.
    if (reader_window == 0) return handed_out_;
    // Looked up with find, as indexing would add an entry for a reader that never pasted.
    const auto it = handed_to_.find(reader_window);
    return it == handed_to_.end() ? std::uint64_t{0} : it->second;
}

std::optional<std::string> SimClipboard::paste_clipboard(std::uint64_t reader) {
    std::lock_guard guard(lock_);
    if (text_ && text_ours_) {
        ++handed_out_;
        ++handed_to_[reader];
    }
    return text_;
}

std::optional<std::string> SimClipboard::paste_primary(std::uint64_t reader) {
    std::lock_guard guard(lock_);
    if (primary_ && primary_ours_) {
        ++handed_out_;
        ++handed_to_[reader];
    }
    return primary_;
}

void SimClipboard::set_external_primary(std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    primary_ = std::move(text);
    primary_ours_ = false;
}

std::optional<std::string> SimClipboard::current_primary() const {
    std::lock_guard guard(lock_);
    return primary_;
}

void SimClipboard::set_external(std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    text_ = std::move(text);
    text_ours_ = false;
    // Emptying the clipboard counts as a change too and gets its own history entry.
    ++changes_;
    history_.push_back({text_, false, true});
}

std::optional<std::string> SimClipboard::current_text() const {
    std::lock_guard guard(lock_);
    return text_;
}

std::vector<SimClipboardEntry> SimClipboard::history() const {
    std::lock_guard guard(lock_);
    return history_;
}

void SimClipboard::refuse_writes(bool refuse) {
    std::lock_guard guard(lock_);
    refuse_writes_ = refuse;
}

void SimClipboard::fail_next(std::size_t calls, std::string error) {
    std::lock_guard guard(lock_);
    // Replaces whatever was left of an earlier plan; 0 calls cancels it.
    failures_left_ = calls;
    failure_ = std::move(error);
}

}  // namespace brimvale::platform::sim
