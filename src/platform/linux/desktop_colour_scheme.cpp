// The desktop's light or dark preference. The XDG desktop portal answers
// org.freedesktop.appearance color-scheme (0 no preference, 1 dark, 2 light);
// without a portal, GNOME's interface setting "color-scheme" ("default",
// "prefer-dark", "prefer-light") says the same where its schema is installed.

#include "platform/linux/proc_system_facts.hpp"
#include "platform/linux/session_bus.hpp"

#include <gio/gio.h>

#include <cstring>

namespace brimvale::platform::linux {
namespace {

// Limit for the portal's Read call, so a portal that does not reply delays the GNOME fallback by
// half a second at most.
constexpr std::chrono::milliseconds kPortalTimeout{500};
constexpr std::uint32_t kPortalPrefersDark = 1;
constexpr std::uint32_t kPortalPrefersLight = 2;
constexpr auto kGnomeInterfaceSchema = "org.gnome.desktop.interface";

// Asks the portal through a SessionBus local to this call. No bus, a failed call, an answer of
// another type and the value 0 all end in nullopt, so the caller cannot tell a missing portal from
// a desktop without a preference.
std::optional<bool> portal_preference() {
    SessionBus bus;
    auto connection = bus.connection();
    if (!connection) return std::nullopt;
    auto reply = call_method(connection->get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             "org.freedesktop.portal.Settings", "Read",
                             g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                             kPortalTimeout);
    if (!reply) return std::nullopt;
    // Read answers the value wrapped in one or two variants.
    GVariant* value = g_variant_get_child_value(reply->get(), 0);
    // g_variant_get_variant returns a new reference, so each round releases the outer value before
    // the inner one takes its place. One reference is left when the loop ends, whatever the depth.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    std::optional<bool> light;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        const auto scheme = g_variant_get_uint32(value);
        if (scheme == kPortalPrefersLight) light = true;
        if (scheme == kPortalPrefersDark) light = false;
    }
    if (value) g_variant_unref(value);
    return light;
}

std::optional<bool> gnome_preference() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return std::nullopt;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kGnomeInterfaceSchema, TRUE);
    if (!schema) return std::nullopt;
    // GSettings aborts the process on an unknown schema or key, so both are looked up before
    // g_settings_new and g_settings_get_string run.
    const bool has_key = g_settings_schema_has_key(schema, "color-scheme") != FALSE;
    g_settings_schema_unref(schema);
    if (!has_key) return std::nullopt;
    GSettings* settings = g_settings_new(kGnomeInterfaceSchema);
    gchar* scheme = g_settings_get_string(settings, "color-scheme");
    std::optional<bool> light;
    // "default" matches neither comparison and leaves the result empty.
    if (std::strcmp(scheme, "prefer-light") == 0) light = true;
    if (std::strcmp(scheme, "prefer-dark") == 0) light = false;
    g_free(scheme);
    g_object_unref(settings);
    return light;
}

}  // namespace

std::optional<bool> ProcSystemFacts::prefers_light_colours() {
    // This tests whether the portal answered, not what it said: dark (false) is returned here too,
    // and an empty result, including the portal's 0, goes on to GNOME.
    if (auto portal = portal_preference()) return portal;
    return gnome_preference();
}

}  // namespace brimvale::platform::linux
