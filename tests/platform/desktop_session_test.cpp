// The desktop session read from the environment, the start-up's choice of
// GTK's backend, and the environment of the programs this process starts.

#include "platform/captured_run.hpp"
#include "platform/desktop_session.hpp"
#include "platform/linux/own_environment.hpp"
#include "shell/display_backend.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace brimvale::platform {
namespace {

using Env = std::map<std::string, std::string>;

// Feeds a session from a map instead of the process environment. A missing name gives nullopt
// while an empty value is passed on as an empty string, so the case with an empty WAYLAND_DISPLAY
// tests a variable that is set.
SessionFacts session_of(const Env& env) {
    return session_from_environment([&env](const char* name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

TEST(DesktopSession, TheEnvironmentNamesTheSessionAndItsDisplays) {
    struct Case {
        Env env;
        SessionType type;
        bool xwayland;
        std::string desktop;
        std::string line;
    };
    // xwayland() is true only for a Wayland session that also has DISPLAY; in the X11 cases
    // DISPLAY is set and it stays false. Of a desktop list such as "ubuntu:GNOME" the first name
    // is kept.
    const std::vector<Case> cases = {
        {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}, {"XDG_CURRENT_DESKTOP", "XFCE"}},
         SessionType::X11, false, "XFCE", "Desktop session: X11 (XFCE), DISPLAY=:0"},
        // The test desktop of the X11 suite sets nothing but DISPLAY.
        {{{"DISPLAY", ":5"}}, SessionType::X11, false, "", "Desktop session: X11, DISPLAY=:5"},
        {{{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_SESSION_TYPE", "wayland"},
          {"XDG_CURRENT_DESKTOP", "sway"}},
         SessionType::Wayland, true, "sway",
         "Desktop session: Wayland (sway), WAYLAND_DISPLAY=wayland-1, Xwayland on :1"},
        // Either sign is enough: a session type left unset, or a display
        // name a login manager did not export.
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, SessionType::Wayland, false,
         "ubuntu", "Desktop session: Wayland (ubuntu), WAYLAND_DISPLAY=wayland-0, no Xwayland (DISPLAY is not set)"},
        {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, SessionType::Wayland,
         true, "KDE", "Desktop session: Wayland (KDE), WAYLAND_DISPLAY=(not set), Xwayland on :0"},
        // An empty WAYLAND_DISPLAY is no display.
        {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}}, SessionType::X11, false, "", "Desktop session: X11, DISPLAY=:0"},
    };
    for (const auto& c : cases) {
        const SessionFacts facts = session_of(c.env);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(facts.type, c.type);
        EXPECT_EQ(facts.xwayland(), c.xwayland);
        EXPECT_EQ(facts.desktop, c.desktop);
        EXPECT_EQ(describe_session(facts), c.line);
    }
}

TEST(DesktopSession, OnlyABackendListWithoutX11IsOverridden) {
    for (const char* allows : {"x11", "*", "wayland,x11", "x11,wayland", "wayland,*"}) {
        EXPECT_TRUE(shell::gdk_backend_allows_x11(allows)) << allows;
    }
    // Entries between commas are compared whole, with case and spaces counting, so " x11" and
    // "X11" do not match. An empty list allows nothing.
    for (const char* excludes : {"wayland", "", "broadway", "wayland,broadway", " x11", "x11 ", "X11"}) {
        EXPECT_FALSE(shell::gdk_backend_allows_x11(excludes)) << excludes;
    }
}

TEST(DesktopSession, TheMessageWithoutADisplaySaysWhatIsMissing) {
    const auto no_xwayland = shell::no_display_message(
        SessionFacts{.type = SessionType::Wayland, .wayland_display = "wayland-0", .desktop = "GNOME"});
    EXPECT_NE(no_xwayland.find("this Wayland session has no Xwayland"), std::string::npos) << no_xwayland;
    EXPECT_NE(no_xwayland.find("sudo apt install xwayland"), std::string::npos) << no_xwayland;
    EXPECT_NE(no_xwayland.find("xwayland enable"), std::string::npos) << no_xwayland;
    // Facts without any display get the plain X11 message. The hint about Xwayland belongs to
    // Wayland sessions, so it must also be absent when an X11 display such as :3 is named.
    EXPECT_EQ(shell::no_display_message(SessionFacts{}), "cannot open an X11 display (DISPLAY is not set)");
    EXPECT_EQ(shell::no_display_message(SessionFacts{.x11_display = ":3"}).find("Xwayland"), std::string::npos);
}

TEST(DesktopSession, ProgramsThisProcessStartsGetTheUsersValueBack) {
    // The whole variable name has to match: GDK_BACKEND_X shares the prefix and is left alone. The
    // order of the entries is kept.
    EXPECT_EQ(linux::restore_overridden({"A=1", "GDK_BACKEND=x11", "GDK_BACKEND_X=2"},
                                        {{.name = "GDK_BACKEND", .original = "wayland", .own = "x11"}}),
              (std::vector<std::string>{"A=1", "GDK_BACKEND=wayland", "GDK_BACKEND_X=2"}));

    ::setenv("BRIMVALE_UNIT_OWN_VARIABLE", "users", 1);
    linux::override_for_own_process("BRIMVALE_UNIT_OWN_VARIABLE", "own");
    // A second override must not take the first one's value for the user's. The remembered
    // original stays "users", though the process itself now reads "own again".
    linux::override_for_own_process("BRIMVALE_UNIT_OWN_VARIABLE", "own again");
    EXPECT_STREQ(std::getenv("BRIMVALE_UNIT_OWN_VARIABLE"), "own again");
    CapturedRunLimits limits;
    limits.capture_stdout = true;
    // The limit leaves ample room for the five bytes expected from the child.
    limits.keep_stdout_bytes = 100;
    limits.time_limit = std::chrono::seconds(30);
    // The shell prints its own view of the variable, so this covers the environment a real child
    // receives. printf adds no newline, which allows an exact comparison.
    const auto child = run_captured("sh", {"-c", "printf %s \"$BRIMVALE_UNIT_OWN_VARIABLE\""}, limits);
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->stdout_bytes, "users");
}

}  // namespace
}  // namespace brimvale::platform
