// The idle floor of the toolkit: GTK 3 and WebKitGTK with the windows and
// WebKit settings brimvale's shell opens at idle, each loading an empty page
// of our own scheme. bench/bench_idle_cost.py --floor measures it like the
// real program; what it costs is what no page or code of ours can save.
//
// The windows: the floating bar's (transparent, undecorated, painted without
// the compositing path, shown) and a pre-warmed settings window (opaque, a
// view related to the bar's so it shares its web process, realised but never
// shown). The web context takes the shell's cache model and registers a
// secure, CORS-enabled scheme that the UI process answers.
//
// Runs until SIGTERM or SIGINT. Needs a display.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kScheme = "floor";
constexpr const char* kBlankUri = "floor://app/blank.html";
constexpr const char kBlankPage[] = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>";

// The idle bar's window and the settings window's default, logical pixels.
constexpr int kBarWidth = 176;
constexpr int kBarHeight = 106;
constexpr int kSettingsWidth = 900;
constexpr int kSettingsHeight = 700;

// Every request gets the empty page, as the shell answers every path of its
// scheme from the bundled interface.
void serve_blank(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kBlankPage, sizeof kBlankPage - 1, nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kBlankPage - 1);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, "text/html");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

WebKitWebContext* floor_context() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, kScheme, serve_blank, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    return context;
}

// The settings every view of the shell gets.
void apply_shell_settings(WebKitWebView* view) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

GtkWidget* undecorated_window(int width, int height) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    return window;
}

WebKitWebView* bar_window(WebKitWebContext* context) {
    GtkWidget* window = undecorated_window(kBarWidth, kBarHeight);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
        gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              webkit_user_content_manager_new(), nullptr));
    apply_shell_settings(view);
    const GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
    webkit_web_view_set_background_color(view, &clear);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, kBlankUri);
    gtk_widget_show_all(window);
    return view;
}

void settings_window(WebKitWebView* bar) {
    GtkWidget* window = undecorated_window(kSettingsWidth, kSettingsHeight);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", bar, "user-content-manager",
                                              webkit_user_content_manager_new(), nullptr));
    apply_shell_settings(view);
    const GdkRGBA dark{0.06, 0.09, 0.16, 1.0};
    webkit_web_view_set_background_color(view, &dark);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, kBlankUri);
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_realize(window);
}

gboolean quit(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("bench_webkit_floor: cannot open an X11 display (is DISPLAY set?)\n", stderr);
        return 1;
    }
    WebKitWebContext* context = floor_context();
    WebKitWebView* bar = bar_window(context);
    settings_window(bar);
    g_unix_signal_add(SIGTERM, quit, nullptr);
    g_unix_signal_add(SIGINT, quit, nullptr);
    gtk_main();
    return 0;
}
