#include "shell/window_cut.hpp"

#include "log/log.hpp"

#include <cairo-xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace brimvale::shell {
namespace {

constexpr std::string_view kLogTarget = "brimvale_lib::shell::gtk";

// How long a shown or resized window may wait for its page's boxes before it
// shows anyway: the first frame of a new web process on a loaded machine
// takes seconds.
constexpr guint kVeilMaxMs = 6000;

constexpr double kChannelMax = 255.0;

// How often a window hidden until drawn looks whether its view holds the page.
constexpr guint kRevealPollMs = 20;

// Shape rectangles are not clipped to the window's size of the moment: a
// window that grows keeps its whole boxes (the X server clips the shape to
// the window).
constexpr int kUnclipped = 1 << 15;

// _NET_WM_WINDOW_OPACITY, which the compositing manager applies.
void set_faded_out(WindowCut& cut, bool faded) {
    if (cut.faded_out == faded) return;
    cut.faded_out = faded;
    if (GdkWindow* gdk_window = gtk_widget_get_window(cut.window)) gdk_window_set_opacity(gdk_window, faded ? 0.0 : 1.0);
}

void lift_veil(WindowCut& cut) {
    cut.veiled = false;
    cut.reveal_pending = false;
    if (cut.veil_timer != 0) g_source_remove(cut.veil_timer);
    cut.veil_timer = 0;
    if (cut.reveal_source != 0) g_source_remove(cut.reveal_source);
    cut.reveal_source = 0;
    set_faded_out(cut, false);
    gtk_widget_queue_draw(cut.window);
}


gboolean on_veil_timeout(gpointer data) {
    auto& cut = *static_cast<WindowCut*>(data);
    cut.veil_timer = 0;
    if (cut.veiled) {
        log::info(kLogTarget, "window {} shows before its page reported its painted boxes", cut.label);
        lift_veil(cut);
        apply_shape(cut);
    }
    return G_SOURCE_REMOVE;
}

cairo_region_t* painted_region(const WindowCut& cut) {
    cairo_region_t* region = cairo_region_create();
    if (cut.veiled || !cut.painted) return region;
    for (const auto& rect : shape_rectangles(*cut.painted, kUnclipped, kUnclipped)) {
        const cairo_rectangle_int_t box{rect.x, rect.y, rect.width, rect.height};
        cairo_region_union_rectangle(region, &box);
    }
    return region;
}

// The largest of `boxes` that has a colour of its own; null when none has.
const PaintedBox* largest_fill(const std::vector<PaintedBox>& boxes) {
    const PaintedBox* largest = nullptr;
    for (const auto& box : boxes) {
        if (box.fill && (!largest || box.width * box.height > largest->width * largest->height)) largest = &box;
    }
    return largest;
}

// What the X server paints into a part of a transparent window that shows
// before the shell has drawn there (on a loaded machine that takes a while,
// and the window manager's frame below shows black meanwhile): where the
// window is cut to its boxes, the colour of its largest box that has one,
// else nothing (GDK's default for the RGBA visual is black).
//
// The colour is GDK's background of the window, which GDK puts on the X
// window and also clears each drawing of the window with: a drawing in which
// the web view leaves part of the cut undrawn (on a loaded machine the view
// draws late after a show or a resize, or only the part that changed) shows
// the card colour there, not black. Outside the cut nothing of it shows.
// Shown whole, the window gets GTK's own background back (kept in
// `gtk_background` meanwhile).
void set_server_background(WindowCut& cut, GdkWindow* gdk_window) {
    // A window hidden until drawn shows no colour of its own before its page:
    // the X server leaves what was on the screen until the view draws.
    const PaintedBox* card =
        cut_to_painted(cut) && cut.painted && !cut.hide_until_drawn ? largest_fill(*cut.painted) : nullptr;
    cairo_pattern_t* snapshot = cut_to_painted(cut) && !cut.veiled ? cut.snapshot : nullptr;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if ((card || snapshot) && !cut.covered) {
        cut.gtk_background = gdk_window_get_background_pattern(gdk_window);
        if (cut.gtk_background) cairo_pattern_reference(cut.gtk_background);
        cut.covered = true;
    }
    if (card) {
        const GdkRGBA rgba{(*card->fill)[0] / kChannelMax, (*card->fill)[1] / kChannelMax,
                           (*card->fill)[2] / kChannelMax, 1.0};
        gdk_window_set_background_rgba(gdk_window, &rgba);
    } else if (snapshot) {
        gdk_window_set_background_pattern(gdk_window, snapshot);
        XSetWindowBackgroundPixmap(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), cut.snapshot_pixmap);
    } else if (cut.covered) {
        gdk_window_set_background_pattern(gdk_window, cut.gtk_background);
        if (cut.gtk_background) cairo_pattern_destroy(cut.gtk_background);
        cut.gtk_background = nullptr;
        cut.covered = false;
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!card && !snapshot) {
        XSetWindowBackgroundPixmap(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), None);
    }
}

// Whether what was drawn over the largest box that has a colour holds the
// page: most of a grid of points inside it is neither clear nor black (no
// card of ours is black). A point outside the area being drawn is not read;
// with none inside it, the answer is no.
bool page_drawn_over_largest_fill(cairo_t* cr, const std::vector<PaintedBox>& boxes) {
    const PaintedBox* largest = largest_fill(boxes);
    if (!largest) return true;
    double clip_x0 = 0;
    double clip_y0 = 0;
    double clip_x1 = 0;
    double clip_y1 = 0;
    cairo_clip_extents(cr, &clip_x0, &clip_y0, &clip_x1, &clip_y1);
    cairo_surface_t* target = cairo_get_target(cr);
    cairo_surface_flush(target);
    cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* reader = cairo_create(probe);
    constexpr int kGrid = 5;
    constexpr std::uint32_t kBlackLevel = 8;
    int read = 0;
    int drawn = 0;
    for (int row = 1; row <= kGrid; ++row) {
        for (int column = 1; column <= kGrid; ++column) {
            double x = largest->x + largest->width * column / (kGrid + 1);
            double y = largest->y + largest->height * row / (kGrid + 1);
            if (x < clip_x0 || x >= clip_x1 || y < clip_y0 || y >= clip_y1) continue;
            cairo_user_to_device(cr, &x, &y);
            cairo_set_operator(reader, CAIRO_OPERATOR_SOURCE);
            cairo_set_source_surface(reader, target, -std::floor(x), -std::floor(y));
            cairo_paint(reader);
            cairo_surface_flush(probe);
            const auto pixel = *reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(probe));
            const std::uint32_t brightest = std::max({(pixel >> 16) & 0xFFU, (pixel >> 8) & 0xFFU, pixel & 0xFFU});
            ++read;
            if ((pixel >> 24) != 0 && brightest > kBlackLevel) ++drawn;
        }
    }
    cairo_destroy(reader);
    cairo_surface_destroy(probe);
    return read > 0 && drawn * 2 > read;
}

// The web view's content as it would show now, drawn into an image of the
// window's size (device pixels).
cairo_surface_t* draw_view(const WindowCut& cut) {
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(cut.window));
    const int scale = gtk_widget_get_scale_factor(cut.window);
    const int width = gtk_widget_get_allocated_width(cut.window);
    const int height = gtk_widget_get_allocated_height(cut.window);
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
    cairo_surface_set_device_scale(image, scale, scale);
    if (view) {
        cairo_t* cr = cairo_create(image);
        gtk_widget_draw(view, cr);
        cairo_destroy(cr);
    }
    cairo_surface_flush(image);
    return image;
}

// Whether the image holds the page over the whole of the largest painted
// box: every point of a grid inside it (clear of its rounded corners) is
// opaque. A card of ours is opaque; a part of it the view has not drawn yet
// is clear.
bool covers_largest_box(cairo_surface_t* image, const std::vector<PaintedBox>& boxes) {
    const PaintedBox* largest = nullptr;
    for (const auto& box : boxes) {
        if (!box.diamond && (!largest || box.width * box.height > largest->width * largest->height)) largest = &box;
    }
    if (!largest) return true;
    constexpr double kGridStep = 8;
    double scale_x = 1;
    double scale_y = 1;
    cairo_surface_get_device_scale(image, &scale_x, &scale_y);
    const int width = cairo_image_surface_get_width(image);
    const int height = cairo_image_surface_get_height(image);
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    const double inset = std::max(largest->radius, 1.0);
    for (double y = largest->y + inset; y <= largest->y + largest->height - inset; y += kGridStep) {
        for (double x = largest->x + inset; x <= largest->x + largest->width - inset; x += kGridStep) {
            const int column = static_cast<int>(x * scale_x);
            const int row = static_cast<int>(y * scale_y);
            if (column < 0 || row < 0 || column >= width || row >= height) return false;
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, data + row * stride + column * 4, sizeof pixel);
            if ((pixel >> 24) != 0xFFU) return false;
        }
    }
    return true;
}

void drop_snapshot(WindowCut& cut) {
    if (cut.snapshot) cairo_pattern_destroy(cut.snapshot);
    cut.snapshot = nullptr;
    if (cut.snapshot_pixmap != 0) {
        if (GdkWindow* gdk_window = gtk_widget_get_window(cut.window)) {
            XFreePixmap(GDK_WINDOW_XDISPLAY(gdk_window), cut.snapshot_pixmap);
        }
    }
    cut.snapshot_pixmap = 0;
}

// Without a compositing manager the X server paints a part of the window it
// uncovers with the window's background before the shell draws there, and
// GDK clears each drawing with it: the background becomes the image, so the
// window's first pixels on the screen are its whole page.
void keep_snapshot(WindowCut& cut, GdkWindow* gdk_window, cairo_surface_t* image) {
    drop_snapshot(cut);
    Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
    const Window xid = GDK_WINDOW_XID(gdk_window);
    GdkVisual* visual = gdk_window_get_visual(gdk_window);
    const int width = cairo_image_surface_get_width(image);
    const int height = cairo_image_surface_get_height(image);
    const Pixmap pixmap = XCreatePixmap(display, xid, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                        static_cast<unsigned>(gdk_visual_get_depth(visual)));
    cairo_surface_t* target =
        cairo_xlib_surface_create(display, pixmap, gdk_x11_visual_get_xvisual(visual), width, height);
    cairo_t* cr = cairo_create(target);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    double scale = 1;
    double scale_y = 1;
    cairo_surface_get_device_scale(image, &scale, &scale_y);
    cairo_surface_set_device_scale(image, 1, 1);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    cairo_surface_set_device_scale(target, scale, scale_y);
    cut.snapshot = cairo_pattern_create_for_surface(target);
    cairo_surface_destroy(target);  // the pattern holds it
    cut.snapshot_pixmap = pixmap;
}

// Click-through is an empty input shape: the X server sends the pointer's
// events to the window below.
void set_shapes(WindowCut& cut, GdkWindow* gdk_window) {
    cairo_region_t* region = cut_to_painted(cut) ? painted_region(cut) : nullptr;
    gdk_window_shape_combine_region(gdk_window, region, 0, 0);
    if (cut.ignore_cursor_events) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk_window, empty, 0, 0);
        cairo_region_destroy(empty);
    } else {
        gdk_window_input_shape_combine_region(gdk_window, region, 0, 0);
    }
    if (region) cairo_region_destroy(region);
}


// Polled while a window hidden until drawn waits to show: once the view
// holds the page over the whole card, the window shows at once, whole.
gboolean on_reveal_poll(gpointer data) {
    auto& cut = *static_cast<WindowCut*>(data);
    GdkWindow* gdk_window = gtk_widget_get_window(cut.window);
    if (!cut.reveal_pending || !gdk_window) {
        cut.reveal_source = 0;
        return G_SOURCE_REMOVE;
    }
    cairo_surface_t* image = draw_view(cut);
    if (!covers_largest_box(image, cut.painted.value_or(std::vector<PaintedBox>{}))) {
        cairo_surface_destroy(image);
        return G_SOURCE_CONTINUE;
    }
    const bool composited = desktop_shows_transparency(cut.window);
    cut.reveal_source = 0;  // removed by returning G_SOURCE_REMOVE
    if (!composited) keep_snapshot(cut, gdk_window, image);
    cairo_surface_destroy(image);
    lift_veil(cut);
    set_server_background(cut, gdk_window);
    set_shapes(cut, gdk_window);
    return G_SOURCE_REMOVE;
}

}  // namespace

bool desktop_shows_transparency(GtkWidget* widget) {
    GdkScreen* screen = gtk_widget_get_screen(widget);
    return gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen) != nullptr;
}

void make_transparent(GtkWidget* window, const std::string& label) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    if (visual) {
        gtk_widget_set_visual(window, visual);
    } else {
        log::warn(kLogTarget, "no RGBA visual on this screen; window {} will not be transparent", label);
    }
    if (!gdk_screen_is_composited(screen)) {
        log::info(kLogTarget, "no compositing manager; window {} is cut to what its page paints", label);
    }
    // GTK must not paint a background behind the transparent webview.
    gtk_widget_set_app_paintable(window, TRUE);
}

bool cut_to_painted(const WindowCut& cut) {
    return cut.transparent && (cut.painted.has_value() || cut.veiled) && !desktop_shows_transparency(cut.window);
}

void apply_shape(WindowCut& cut) {
    GdkWindow* gdk_window = gtk_widget_get_window(cut.window);
    if (!gdk_window) return;
    if (cut.transparent) set_server_background(cut, gdk_window);
    set_shapes(cut, gdk_window);
}


// The screen would show black (a window never painted) or the page's last
// frame at another size (the bar's, in the wizard's window) until the page
// paints.
void veil(WindowCut& cut, bool showing) {
    if (!cut.transparent) return;
    const bool composited = desktop_shows_transparency(cut.window);
    if (composited && !(cut.hide_until_drawn && showing)) return;
    cut.veiled = true;
    cut.page_drawn = false;
    cut.reveal_pending = false;
    drop_snapshot(cut);
    if (cut.reveal_source != 0) g_source_remove(cut.reveal_source);
    cut.reveal_source = 0;
    if (cut.veil_timer != 0) g_source_remove(cut.veil_timer);
    cut.veil_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, kVeilMaxMs, &on_veil_timeout, &cut, nullptr);
    if (composited) set_faded_out(cut, true);
    apply_shape(cut);
}

void report_painted(WindowCut& cut, std::optional<std::vector<PaintedBox>> boxes, bool painted_at_current_size) {
    cut.painted = std::move(boxes);
    if (cut.veiled && painted_at_current_size) {
        if (cut.hide_until_drawn) {
            // Shown once the view holds the page's frame over the whole card.
            if (!cut.reveal_pending && cut.reveal_source == 0) {
                cut.reveal_source = g_timeout_add_full(G_PRIORITY_DEFAULT, kRevealPollMs, &on_reveal_poll, &cut, nullptr);
            }
            cut.reveal_pending = true;
        } else {
            lift_veil(cut);
        }
    }
    apply_shape(cut);
    // The boxes' fills follow the boxes.
    if (cut_to_painted(cut)) gtk_widget_queue_draw(cut.window);
}

// Where the window is cut to its painted boxes, each box that has a colour
// of its own is painted in it wherever the page left the box clear, so the
// window shows its cards' colour, not black, until the page's first frame at
// its size reaches the shell (the first open of a pop-up takes seconds to
// get one, and the web view copies its last frame, clear pixels included,
// over whatever was painted before it).
void draw_fills(cairo_t* cr, WindowCut& cut) {
    if (!cut_to_painted(cut) || cut.veiled || !cut.painted || cut.hide_until_drawn) return;
    if (!cut.page_drawn) cut.page_drawn = page_drawn_over_largest_fill(cr, *cut.painted);
    cairo_save(cr);
    // Until the page's frame is there the view holds nothing or a black slab
    // (a first frame still on its way): the colours cover it.
    cairo_set_operator(cr, cut.page_drawn ? CAIRO_OPERATOR_DEST_OVER : CAIRO_OPERATOR_OVER);
    for (const auto& box : *cut.painted) {
        if (!box.fill) continue;
        cairo_set_source_rgb(cr, (*box.fill)[0] / kChannelMax, (*box.fill)[1] / kChannelMax,
                             (*box.fill)[2] / kChannelMax);
        for (const auto& rect : shape_rectangles({box}, kUnclipped, kUnclipped)) {
            cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
        }
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

void release_cut(WindowCut& cut) {
    if (cut.veil_timer != 0) g_source_remove(cut.veil_timer);
    cut.veil_timer = 0;
    if (cut.reveal_source != 0) g_source_remove(cut.reveal_source);
    cut.reveal_source = 0;
    if (cut.gtk_background) cairo_pattern_destroy(cut.gtk_background);
    cut.gtk_background = nullptr;
    cut.covered = false;
    drop_snapshot(cut);
}

}  // namespace brimvale::shell
