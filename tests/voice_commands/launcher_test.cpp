// The link opener and the shell routines, on the simulated desktop.

#include "engine/voice_commands/launcher.hpp"
#include "platform/linux/gio_desktop_opener.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimvale::engine::voice_commands {
namespace {

class LauncherTest : public ::testing::Test {
protected:
    // The call returns the platform the code under test uses and also fills sim_, the handle
    // through which the tests script failures and read what was opened.
    void SetUp() override {
        platform_ = platform::sim::make_sim_platform(&sim_);
        platform::install_platform(platform_);
    }

    std::vector<std::string> opened() const { return sim_->opener->opened(); }

    std::shared_ptr<platform::sim::SimPlatform> sim_;
    std::shared_ptr<platform::Platform> platform_;
};

// One link and its expected outcome. In a row, either opened or error is null, and the loop picks
// its branch by opened.
struct LinkCase {
    const char* target;
    const char* opened;  // nullptr: refused, nothing opened
    const char* error;   // the refusal, when refused
};

TEST_F(LauncherTest, LinksAreCheckedThenOpened) {
    const LinkCase cases[] = {
        {"https://example.com/a", "https://example.com/a", nullptr},
        {"  http://example.com ", "http://example.com", nullptr},
        {"example.com/page", "https://example.com/page", nullptr},
        {"localhost:8080/x", "https://localhost:8080/x", nullptr},
        {"MAILTO:someone@example.com", "MAILTO:someone@example.com", nullptr},
        {"tel:+123", "tel:+123", nullptr},
        {"myapp://open?x=1", "myapp://open?x=1", nullptr},
        {"file:///etc/passwd", nullptr,
         "voice_commands: refusing URL with unsafe scheme \"file:\" — only http(s), app protocols (scheme://…) and "
         "mail/phone links are allowed"},
        {"JavaScript:alert(1)", nullptr,
         "voice_commands: refusing URL with unsafe scheme \"javascript:\" — only http(s), app protocols (scheme://…) "
         "and mail/phone links are allowed"},
        {"https://x\ny", nullptr, "voice_commands: target contains control character U+000A at byte 9 — refused"},
        {"https://x\xC2\x85", nullptr, "voice_commands: target contains control character U+0085 at byte 9 — refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The opener keeps its record across the cases, so the test looks at the growth of the
        // list and not at its total size.
        const auto before = opened().size();
        const auto result = launch_url(*platform_->opener, c.target);
        if (c.opened) {
            ASSERT_TRUE(result.has_value()) << result.error();
            // An assertion and not an expectation, since back() needs a list that is not empty.
            ASSERT_EQ(opened().size(), before + 1);
            EXPECT_EQ(opened().back(), c.opened);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
            EXPECT_EQ(opened().size(), before);
        }
    }
}

TEST_F(LauncherTest, TabIsNotAControlCharacter) {
    EXPECT_TRUE(check_target_control_chars("a\tb").has_value());
    // DEL, 0x7F, is refused although it lies above the printable ASCII range and not below the
    // space.
    EXPECT_FALSE(check_target_control_chars(std::string("a\x7f", 2)).has_value());
}

TEST_F(LauncherTest, ShellFailureCarriesTheCodeAndThePath) {
    sim_->opener->fail_target("/nowhere", platform::kOpenFileNotFound);
    // The lower routine hands back the bare code, 2 for a file that was not found. open_path below
    // turns the same failure into a message with the path.
    const auto raw = shell_execute_open(*platform_->opener, "/nowhere");
    EXPECT_TRUE(raw.failed);
    EXPECT_EQ(raw.code, 2);

    const auto result = open_path(*platform_->opener, "/nowhere");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Not found: /nowhere");

    sim_->opener->fail_all(platform::kOpenNoAssociation);
    // The link itself passes the checks, so this error comes from the opener. fail_all applies to
    // whatever target is opened next, unlike the rule for one path above.
    EXPECT_EQ(launch_url(*platform_->opener, "https://example.com").error(),
              "No program on this desktop opens https://example.com");
}

}  // namespace
}  // namespace brimvale::engine::voice_commands

namespace brimvale::platform::linux {
namespace {

// The real opener refuses what it cannot open without starting anything.
TEST(GioDesktopOpenerTest, MissingPathsAndUnknownSchemesFail) {
    // The GIO opener itself, not the simulated one, so these results depend on the machine: the
    // path must not exist and no program may be registered for the made-up scheme.
    GioDesktopOpener opener;
    EXPECT_EQ(opener.open("/no/such/brimvale/file.txt"), kOpenFileNotFound);
    // Without a scheme the target is taken as a path, so the answer is a missing file and not a
    // missing association.
    EXPECT_EQ(opener.open("relative/path.txt"), kOpenFileNotFound);
    EXPECT_EQ(opener.open("brimvale-no-such-scheme://x"), kOpenNoAssociation);
}

}  // namespace
}  // namespace brimvale::platform::linux
