#include "platform/linux/gio_desktop_opener.hpp"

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

int launch_uri(const char* uri) {
    GError* error = nullptr;
    const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    if (error) g_error_free(error);
    return ok ? kOpenSucceeded : kOpenNoAssociation;
}

}  // namespace

int GioDesktopOpener::open(const std::string& target) {
    if (has_uri_scheme(target)) return launch_uri(target.c_str());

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
