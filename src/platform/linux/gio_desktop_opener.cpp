#include "platform/linux/gio_desktop_opener.hpp"

#include "platform/linux/own_environment.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace brimvale::platform::linux {
namespace {

// "scheme:" at the front, the scheme being a letter followed by letters,
// digits, "+", "-" or ".". A path never has one (it begins with "/").
bool has_uri_scheme(const std::string& target) {
    if (target.empty() || !g_ascii_isalpha(target[0])) return false;
    for (std::size_t i = 1; i < target.size(); ++i) {
        const char c = target[i];
        if (c == ':') return true;
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// The launch's environment: the user's, with what this process set for
// itself undone (nothing to undo: GIO's own).
GAppLaunchContext* launch_context() {
    const auto overrides = own_overrides();
    if (overrides.empty()) return nullptr;
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const auto& entry : overrides) g_app_launch_context_setenv(context, entry.name.c_str(), entry.original.c_str());
    return context;
}

int launch_uri(const char* uri) {
    GError* error = nullptr;
    GAppLaunchContext* context = launch_context();
    const gboolean ok = g_app_info_launch_default_for_uri(uri, context, &error);
    if (context) g_object_unref(context);
    if (error) g_error_free(error);
    return ok ? kOpenSucceeded : kOpenNoAssociation;
}

// A bare "scheme:" starts the scheme's default handler without a page (the
// browser for "https:"), instead of asking it to open an empty link.
int launch_scheme_handler(const std::string& scheme) {
    GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme.c_str());
    if (!app) return kOpenNoAssociation;
    GError* error = nullptr;
    GAppLaunchContext* context = launch_context();
    const gboolean ok = g_app_info_launch(app, nullptr, context, &error);
    if (context) g_object_unref(context);
    if (error) g_error_free(error);
    g_object_unref(app);
    return ok ? kOpenSucceeded : kOpenNoAssociation;
}

}  // namespace

int GioDesktopOpener::open(const std::string& target) {
    if (has_uri_scheme(target)) {
        if (target.find(':') == target.size() - 1) return launch_scheme_handler(target.substr(0, target.size() - 1));
        return launch_uri(target.c_str());
    }

    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return errno == EACCES ? kOpenAccessDenied : kOpenFileNotFound;
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(target.c_str(), nullptr, &error);
    if (!uri) {  // a relative path: the caller must hand absolute ones
        if (error) g_error_free(error);
        return kOpenFileNotFound;
    }
    const int code = launch_uri(uri);
    g_free(uri);
    return code;
}

}  // namespace brimvale::platform::linux
