// The GTK shell's file dialogs on a real X display (run under
// scripts/with-desktop): the request reaches the chooser, and the chooser's
// answer reaches the callback on the UI thread. Skips without DISPLAY.

#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::shell {
namespace {

namespace fs = std::filesystem;

// The gap between two calls of a test's step. Between calls the main loop is free to load folders
// and show dialogs, so a step that finds nothing ready just returns and is called again.
constexpr guint kPollMs = 50;

bool have_display() {
    // A DISPLAY that is set but empty counts as no display, so the tests skip before they make a
    // shell.
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

// The visible dialog of that type the shell put on screen, if any.
// REQUIRES: UI thread.
GtkWidget* open_dialog_of(GType type) {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        // The toplevel list also holds windows that are not on screen, so the type alone is not
        // enough.
        if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            found = GTK_WIDGET(item->data);
        }
    }
    // Only the list is the caller's to free; the widgets stay with GTK, so `found` remains usable.
    g_list_free(toplevels);
    return found;
}

GtkWidget* open_chooser() { return open_dialog_of(GTK_TYPE_FILE_CHOOSER_DIALOG); }

// Runs `step` on the UI thread every kPollMs until it answers false.
void poll_on_ui_thread(Shell& shell, std::function<bool()>& step) {
    // The timer keeps only the address of `step`, so the function must outlive the loop. Both
    // tests hold it in a local that is still alive when run() returns.
    shell.run_on_ui_thread([&step] {
        g_timeout_add(
            kPollMs,
            [](gpointer data) -> gboolean {
                return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            &step);
    });
}

std::vector<std::string> filter_names(GtkFileChooser* chooser) {
    std::vector<std::string> names;
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* f = filters; f != nullptr; f = f->next)
        names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    // Frees the list cells alone, as the filters belong to the chooser.
    g_slist_free(filters);
    return names;
}

TEST(GtkFileDialog, SaveThenOpenAnswerTheirCallbacks) {
    if (!have_display()) GTEST_SKIP() << "no DISPLAY; run under scripts/with-desktop";
    auto made = make_gtk_shell();
    ASSERT_TRUE(made) << made.error();
    Shell& shell = **made;
    // mkdtemp overwrites the X's in place, so this must be a writable array and `folder` can only
    // be taken from it afterwards.
    char pattern[] = "/tmp/bv-gtk-dialog-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;

    // A hung dialog must not hang the suite.
    std::atomic<bool> finished{false};
    // Gives up after 600 waits of 100 ms, about a minute. Its exit code 1 then fails the check on
    // run()'s result, where the last callback would have given 0.
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished) shell.exit(1);
    });

    // The outer optional says whether the callback ran, the inner one whether a file was chosen. A
    // cancelled dialog is therefore a set value holding nullopt, distinct from a callback that
    // never came.
    std::optional<std::optional<std::string>> saved, opened;
    std::string title, current_name, current_folder;
    std::vector<std::string> filters;
    // Only ever and-ed, so one answer on the wrong thread keeps it false. It stays true if no
    // callback runs, which the has_value checks below catch.
    bool answered_on_ui_thread = true;

    FileDialogRequest save{
        FileDialogKind::Save, "Export notes", folder.string(), {{"Text", {"txt", "md"}}}, "notes.txt"};
    shell.show_file_dialog(save, [&](std::optional<std::string> chosen) {
        answered_on_ui_thread = answered_on_ui_thread && shell.is_ui_thread();
        saved = std::move(chosen);
        FileDialogRequest open{FileDialogKind::Open, "Pick", std::nullopt, {}, std::nullopt};
        shell.show_file_dialog(open, [&](std::optional<std::string> chosen_file) {
            answered_on_ui_thread = answered_on_ui_thread && shell.is_ui_thread();
            opened = std::move(chosen_file);
            shell.exit(0);
        });
        // Cancels the Open dialog, which must leave `opened` holding nullopt. If no chooser is
        // visible at that moment nothing is pressed, and the watchdog ends the run.
        shell.run_on_ui_thread([] {
            if (GtkWidget* chooser = open_chooser()) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        });
    });
    // Once the chooser has loaded its folder, read what it shows and press
    // its accept button as a user would.
    std::function<bool()> inspect_and_accept = [&] {
        GtkWidget* chooser = open_chooser();
        if (chooser == nullptr) return true;  // not shown yet: poll again
        // GTK hands back a newly allocated string, or null while no folder is set; null becomes ""
        // and the next line but one polls again.
        gchar* where = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
        current_folder = where ? where : "";
        g_free(where);
        if (current_folder.empty()) return true;
        title = gtk_window_get_title(GTK_WINDOW(chooser));
        gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
        current_name = name ? name : "";
        g_free(name);
        filters = filter_names(GTK_FILE_CHOOSER(chooser));
        // Everything is read before this click, because the answer may close the chooser.
        // Returning false then removes the timer, so the Open dialog that follows is not accepted
        // by this step.
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT)));
        return false;
    };
    poll_on_ui_thread(shell, inspect_and_accept);
    const int code = shell.run();
    // Set before the join, so the watchdog leaves its loop within one 100 ms wait instead of
    // sitting out its minute and calling exit(1).
    finished = true;
    watchdog.join();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(title, "Export notes");
    EXPECT_EQ(current_name, "notes.txt");
    EXPECT_EQ(current_folder, folder.string());
    EXPECT_EQ(filters, std::vector<std::string>{"Text"});
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, (folder / "notes.txt").string());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, std::nullopt);
    EXPECT_TRUE(answered_on_ui_thread);
    fs::remove_all(folder);
}

TEST(GtkFileDialog, SeveralFilesAndMessageBoxesAnswerTheirCallbacks) {
    if (!have_display()) GTEST_SKIP() << "no DISPLAY; run under scripts/with-desktop";
    auto made = make_gtk_shell();
    ASSERT_TRUE(made) << made.error();
    Shell& shell = **made;
    char pattern[] = "/tmp/bv-gtk-dialog-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    for (const char* name : {"a.wav", "b.wav"}) std::ofstream(folder / name) << "RIFF";
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished) shell.exit(1);
    });

    std::optional<std::optional<std::vector<std::string>>> picked;
    std::vector<MessageDialogAnswer> answers;
    std::string box_title, box_text;
    // Starts at a value other than the expected warning, so a box that was never inspected fails
    // the check.
    GtkMessageType box_type = GTK_MESSAGE_OTHER;
    FileDialogRequest open{FileDialogKind::Open, "Pick", folder.string(), {}, std::nullopt, true};
    shell.show_file_dialog_paths(open, [&](std::optional<std::vector<std::string>> chosen) {
        picked = std::move(chosen);
        shell.show_message_dialog({"Brimvale", "Overwrite?", MessageDialogKind::Warning, MessageDialogButtons::YesNo},
                                  [&](MessageDialogAnswer answer) {
                                      answers.push_back(answer);
                                      shell.show_message_dialog(
                                          {"Brimvale", "Keep?", MessageDialogKind::Info, MessageDialogButtons::YesNo},
                                          [&](MessageDialogAnswer closed) {
                                              answers.push_back(closed);
                                              shell.exit(0);
                                          });
                                  });
    });
    // Select both files and accept; then press Yes on the first box and close
    // the second through the window manager.
    int boxes_seen = 0;
    // Works in two phases: until `picked` is set it drives the chooser, after that the message
    // boxes.
    std::function<bool()> act = [&] {
        if (!picked) {
            GtkWidget* chooser = open_chooser();
            if (chooser == nullptr) return true;
            gchar* where = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
            // Waits for this very folder, since selecting all in another one would pick the wrong
            // files.
            const bool loaded = where != nullptr && folder.string() == where;
            g_free(where);
            if (!loaded) return true;
            // Both files of the folder, once its file list has loaded.
            gtk_file_chooser_select_all(GTK_FILE_CHOOSER(chooser));
            GSList* selected = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
            const auto count = g_slist_length(selected);
            g_slist_free_full(selected, g_free);
            // The selection covers only rows already listed, so a count of 0 or 1 means polling
            // again. The timer goes on after accepting because the boxes are still to come.
            if (count == 2) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
            return true;
        }
        GtkWidget* box = open_dialog_of(GTK_TYPE_MESSAGE_DIALOG);
        // Keeps one box from being handled twice. After Yes is pressed boxes_seen is 1 while
        // answers may still be empty, so the step waits; once the first answer is stored both are
        // 1 and the visible box is taken as the second.
        if (box == nullptr || static_cast<int>(answers.size()) != boxes_seen) return true;
        if (boxes_seen++ == 0) {
            box_title = gtk_window_get_title(GTK_WINDOW(box));
            g_object_get(box, "message-type", &box_type, nullptr);
            gchar* text = nullptr;
            g_object_get(box, "text", &text, nullptr);
            box_text = text ? text : "";
            g_free(text);
            gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_YES)));
            return true;
        }
        // The response GTK gives when a dialog's window is closed; the shell must report it as No
        // for a Yes/No box.
        gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_DELETE_EVENT);
        return false;
    };
    poll_on_ui_thread(shell, act);
    const int code = shell.run();
    finished = true;
    watchdog.join();

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(picked.has_value());
    ASSERT_TRUE(picked->has_value());
    auto paths = **picked;
    // The chooser promises no order for the selected files, so they are sorted before comparing.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{(folder / "a.wav").string(), (folder / "b.wav").string()}));
    EXPECT_EQ(box_title, "Brimvale");
    EXPECT_EQ(box_text, "Overwrite?");
    EXPECT_EQ(box_type, GTK_MESSAGE_WARNING);
    EXPECT_EQ(answers, (std::vector<MessageDialogAnswer>{MessageDialogAnswer::Yes, MessageDialogAnswer::No}));
    fs::remove_all(folder);
}

}  // namespace
}  // namespace brimvale::shell
