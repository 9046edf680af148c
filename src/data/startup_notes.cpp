/*
 * Queues notes until the flush, then passes them straight to the log. The queue and the flag
 * change under one mutex, so a note is either in the queue the flush takes or logged directly.
 */
#include "data/startup_notes.hpp"

#include "log/log.hpp"

#include <fmt/format.h>

#include <mutex>

namespace brimvale::startup_notes {
namespace {

constexpr auto kLogTarget = "brimvale_lib::data_paths";

struct Note {
    log::Level level;
    std::string text;
};

// Guards the queue and the flag only; never held while logging.
std::mutex g_mutex;
std::vector<Note> g_notes;
bool g_flushed = false;

void log_note(const Note& note) { log::emit(note.level, kLogTarget, "data_paths: {}", note.text); }

}  // namespace

void push_startup_note(const std::string& note, log::Level level) {
    {
        std::lock_guard lock(g_mutex);
        if (!g_flushed) {
            if (g_notes.size() < kMaxStartupNotes) {
                g_notes.push_back({level, note});
            } else if (g_notes.size() == kMaxStartupNotes) {
                // With 200 notes held, the next push adds this line and the size becomes 201.
                // Neither branch matches after that, so later notes are dropped without growing
                // the queue.
                g_notes.push_back(
                    {log::Level::Warn,
                     fmt::format("(further notes dropped — the first {} are kept; they say what was attempted)",
                                 kMaxStartupNotes)});
            }
            return;
        }
    }
    log_note({level, note});
}

void flush_startup_notes() {
    std::vector<Note> taken;
    {
        std::lock_guard lock(g_mutex);
        // Set in the same locked step as the swap; otherwise a note could land in the queue after
        // it was taken and wait for another flush.
        g_flushed = true;
        taken.swap(g_notes);
    }
    for (const auto& note : taken) log_note(note);
}

std::vector<std::string> queued_startup_notes() {
    std::lock_guard lock(g_mutex);
    std::vector<std::string> texts;
    texts.reserve(g_notes.size());
    for (const auto& note : g_notes) texts.push_back(note.text);
    return texts;
}

void reset_startup_notes_for_testing() {
    std::lock_guard lock(g_mutex);
    g_notes.clear();
    g_flushed = false;
}

}  // namespace brimvale::startup_notes
