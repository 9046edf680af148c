#include "platform/sim/sim_clipboard.hpp"

namespace brimvale::platform::sim {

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
    text_ = std::string(utf8);
    ++changes_;
    history_.push_back({text_, hidden, false});
    return {};
}

Result<std::uint64_t> SimClipboard::change_count() {
    std::lock_guard guard(lock_);
    return changes_;
}

void SimClipboard::set_external(std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    text_ = std::move(text);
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

void SimClipboard::fail_next(std::size_t calls, std::string error) {
    std::lock_guard guard(lock_);
    failures_left_ = calls;
    failure_ = std::move(error);
}

}  // namespace brimvale::platform::sim
