/*
 * Parses accelerator texts into a canonical form, holds the installed shortcut plug-in, and
 * implements the simulated one. Canonical keys matter because shortcuts are compared field by
 * field: two spellings of a combination must give equal values for registering, unregistering and
 * firing to meet. The installed plug-in and the simulation's records have separate locks, and
 * neither is held while a shortcut handler runs.
 */
#include "shell/global_shortcuts.hpp"


#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

namespace brimvale::shell {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The character goes through unsigned char because std::tolower is undefined for negative
    // values other than EOF.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

constexpr std::array<std::string_view, 16> kNamedKeys = {
    "Space", "Enter", "Tab", "Escape", "Backspace", "Delete", "Insert", "Home",
    "End", "PageUp", "PageDown", "Left", "Up", "Right", "Down", "Return",
};

// The canonical key name of a piece, or "" when it names no key.
std::string canonical_key(std::string_view piece) {
    const std::string l = lower(piece);
    if (l.size() == 1 && std::isalnum(static_cast<unsigned char>(l[0]))) {
        return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(l[0]))));
    }
    // A lone "f" was already taken as a letter above. At most two digits follow here, so stoi
    // cannot overflow; "f05" becomes "F5", while "f0" and "f25" name no key.
    if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f' &&
        std::all_of(l.begin() + 1, l.end(), [](unsigned char c) { return std::isdigit(c); })) {
        const int n = std::stoi(l.substr(1));
        if (n >= 1 && n <= 24) return "F" + std::to_string(n);
        return {};
    }
    if (l == "esc") return "Escape";
    for (auto name : kNamedKeys) {
        // "Return" and "Enter" become one key, so a shortcut registered under one spelling is
        // found under the other.
        if (lower(name) == l) return name == "Return" ? "Enter" : std::string(name);
    }
    return {};
}

// Callers hold g_installed_lock while they use the returned reference, since
// install_global_shortcuts replaces the pointer behind it.
std::shared_ptr<GlobalShortcuts>& installed() {
    static std::shared_ptr<GlobalShortcuts> s = std::make_shared<SimGlobalShortcuts>();
    return s;
}
std::mutex g_installed_lock;

}  // namespace

// The modifier order is fixed, so equal shortcuts give equal texts: "shift+ctrl+r" parses and
// prints as "Ctrl+Shift+R".
std::string Accelerator::to_string() const {
    std::string out;
    if (ctrl) out += "Ctrl+";
    if (alt) out += "Alt+";
    if (shift) out += "Shift+";
    if (super) out += "Super+";
    return out + key;
}

// Takes one piece per round up to the next "+". For " ctrl + f5" the pieces trim to "ctrl" and
// "f5", giving ctrl set and key "F5". A repeated modifier is harmless, but a second key fails.
tl::expected<Accelerator, std::string> parse_accelerator(const std::string& text) {
    Accelerator a;
    std::string_view rest(text);
    bool any = false;
    for (;;) {
        const auto plus = rest.find('+');
        const auto piece = trim(rest.substr(0, plus));
        // Catches an empty text as well as a leading, doubled or trailing "+", as in "Ctrl+".
        if (piece.empty()) return tl::unexpected("empty piece in accelerator '" + text + "'");
        const std::string l = lower(piece);
        if (l == "ctrl" || l == "control") a.ctrl = true;
        else if (l == "alt") a.alt = true;
        else if (l == "shift") a.shift = true;
        else if (l == "super") a.super = true;
        else {
            auto key = canonical_key(piece);
            if (key.empty()) return tl::unexpected("unknown key '" + std::string(piece) + "' in accelerator '" + text + "'");
            if (!a.key.empty()) return tl::unexpected("more than one key in accelerator '" + text + "'");
            a.key = std::move(key);
        }
        any = true;
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    // Modifiers alone, such as "Ctrl+Alt", end here.
    if (!any || a.key.empty()) return tl::unexpected("no key in accelerator '" + text + "'");
    return a;
}

GlobalShortcuts& global_shortcuts() {
    std::lock_guard g(g_installed_lock);
    // The reference outlives the lock; it stays valid after a later install because the replaced
    // plug-in is kept in `retired`.
    return *installed();
}

void install_global_shortcuts(std::shared_ptr<GlobalShortcuts> shortcuts) {
    // The previous plug-in stays alive: a caller may still hold a reference.
    static std::vector<std::shared_ptr<GlobalShortcuts>> retired;
    std::lock_guard g(g_installed_lock);
    retired.push_back(installed());
    // A null argument puts a fresh simulation in place, so there is a plug-in to answer at any
    // time.
    installed() = shortcuts ? std::move(shortcuts) : std::make_shared<SimGlobalShortcuts>();
}

tl::expected<void, std::string> SimGlobalShortcuts::register_shortcut(const Accelerator& shortcut,
                                                                      ShortcutHandler handler) {
    std::lock_guard g(lock_);
    // The exchange clears the refusal, so it fails one registration and no more. It comes before
    // the duplicate test, so a duplicate uses it up too.
    if (!refusal_.empty()) return tl::unexpected(std::exchange(refusal_, {}));
    for (const auto& e : entries_) {
        if (e.shortcut == shortcut) return tl::unexpected("shortcut already registered: " + shortcut.to_string());
    }
    entries_.push_back({shortcut, std::move(handler)});
    return {};
}

tl::expected<void, std::string> SimGlobalShortcuts::unregister_shortcut(const Accelerator& shortcut) {
    std::lock_guard g(lock_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.shortcut == shortcut; });
    if (it == entries_.end()) return tl::unexpected("shortcut not registered: " + shortcut.to_string());
    entries_.erase(it);
    return {};
}

bool SimGlobalShortcuts::is_registered(const Accelerator& shortcut) const {
    std::lock_guard g(lock_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.shortcut == shortcut; });
}

bool SimGlobalShortcuts::fire(const Accelerator& shortcut, ShortcutState state) {
    // The handler is copied out under the lock and called after it is released, so it may register
    // or unregister shortcuts without deadlocking on the non-recursive mutex.
    ShortcutHandler handler;
    {
        std::lock_guard g(lock_);
        for (const auto& e : entries_) {
            if (e.shortcut == shortcut) handler = e.handler;
        }
    }
    // An entry registered with an empty handler also ends here and reports false.
    if (!handler) return false;
    // The task owns copies of the handler and shortcut, so it can run after fire has returned or
    // the entry has been removed.
    if (deliver_) deliver_([handler, shortcut, state] { handler(shortcut, state); });
    else handler(shortcut, state);
    return true;
}

std::vector<Accelerator> SimGlobalShortcuts::registered() const {
    std::lock_guard g(lock_);
    std::vector<Accelerator> out;
    for (const auto& e : entries_) out.push_back(e.shortcut);
    return out;
}

void SimGlobalShortcuts::refuse_next(std::string error) {
    std::lock_guard g(lock_);
    // A second call before the next registration replaces the first error, and an empty text
    // withdraws it, since empty means no refusal.
    refusal_ = std::move(error);
}

}  // namespace brimvale::shell
