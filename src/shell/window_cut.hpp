#pragma once
// A window's X shape (bounding and input) and, for a transparent window on a
// desktop that shows its clear pixels black (no compositing manager), what
// covers that: the window is cut to the boxes its page paints, cut to
// nothing (veiled) while it is shown or resized until the page painted at
// the new size, and its cards' colours fill the cut until the page's first
// frame arrives. GTK 3 over X11; UI thread only.

#include "shell/window_shape.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

namespace brimvale::shell {

// The shape state of one window. REQUIRES: release_cut before it goes (it
// may hold a timer that points at it and a reference to a GDK pattern).
struct WindowCut {
    GtkWidget* window = nullptr;
    std::string label;  // for the log
    bool transparent = false;
    // The window shows nothing, on any desktop, from each show until its
    // page reports boxes painted at its size and the web view has drawn
    // since: then it shows whole at once, with no card colour before it (a
    // menu whose items would otherwise show after an empty card).
    bool hide_until_drawn = false;
    // Click-through: an empty input shape (the shell set it; GTK does not
    // report it back).
    bool ignore_cursor_events = false;
    // The boxes the page paints (window pixels), once it has reported them.
    std::optional<std::vector<PaintedBox>> painted;
    // Where the window is cut to its boxes: shown or resized, it shows
    // nothing until its page reports boxes it measured at its new size after
    // it painted them, or until the veil's time runs out (veil_timer).
    bool veiled = false;
    guint veil_timer = 0;
    // A window hidden until drawn whose page has painted: it shows after the
    // web view's next drawing (reveal_source, an idle after it).
    bool reveal_pending = false;
    guint reveal_source = 0;
    // Where a compositing manager shows the window, it is held at opacity 0
    // while veiled instead of being cut to nothing.
    bool faded_out = false;
    // Without a compositing manager, the page's image as the window first
    // showed it whole: the window's background (X's and GDK's) until the
    // window is veiled again, so no part of it the X server uncovers or GDK
    // clears before the view draws shows black. An X pixmap of ours, and the
    // pattern over it.
    cairo_pattern_t* snapshot = nullptr;
    unsigned long snapshot_pixmap = 0;
    // Whether the web view has drawn the page over the window's largest
    // coloured box since the window was last shown or resized.
    bool page_drawn = false;
    // While the window is cut to boxes that have a colour, GDK's background
    // of the window is that colour; `gtk_background` holds the one GTK gave
    // it, to put back (a reference of ours; `covered` says whether it is held).
    bool covered = false;
    cairo_pattern_t* gtk_background = nullptr;
};

// Whether the desktop shows a transparent window's clear pixels as clear: a
// compositing manager runs and the screen has an RGBA visual.
bool desktop_shows_transparency(GtkWidget* widget);

// Gives a transparent window the screen's RGBA visual and lets nothing of
// GTK's paint behind its page. Call before the window is realised.
void make_transparent(GtkWidget* window, const std::string& label);

// Whether the window is cut to the boxes its page paints: a transparent
// window that reported them (or is veiled), on a desktop that would show its
// clear pixels black.
bool cut_to_painted(const WindowCut& cut);

// The window's bounding and input shapes from what it paints, the desktop
// and click-through. Apply again once the window is realised, on each
// report and size change, and when a compositing manager starts or stops.
void apply_shape(WindowCut& cut);

// Cuts a transparent window about to be shown or resized to nothing, where
// the desktop would show its clear pixels black (a window hidden until drawn
// and being shown: on any desktop), until its page reports boxes painted at
// the new size or a time limit runs out.
void veil(WindowCut& cut, bool showing);

// The page reported the boxes it paints (nothing: it paints anywhere);
// `painted_at_current_size` says they were measured and painted at the
// window's size of now, which lifts the veil.
void report_painted(WindowCut& cut, std::optional<std::vector<PaintedBox>> boxes, bool painted_at_current_size);

// Paints the cards' colours under (or, until the page's frame is there,
// over) what the web view drew. Connect after the view's "draw".
void draw_fills(cairo_t* cr, WindowCut& cut);

// Stops the veil's timer and drops the background reference.
void release_cut(WindowCut& cut);

}  // namespace brimvale::shell
