// Starting real programs without a shell.

#include "platform/linux/posix_program_launcher.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace brimvale::platform::linux {
namespace {

TEST(PosixProgramLauncher, StartsByNameOrPathAndReportsTheSystemError) {
    PosixProgramLauncher launcher;
    EXPECT_TRUE(launcher.spawn("true", ProgramLookup::SearchPath));
    EXPECT_TRUE(launcher.spawn("/bin/true", ProgramLookup::LiteralPath));

    const auto missing = launcher.spawn("brimvale-no-such-program", ProgramLookup::SearchPath);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().system_error, ENOENT);
    // A bare name is never looked up in the search path as a literal path.
    EXPECT_EQ(launcher.spawn("true", ProgramLookup::LiteralPath).error().system_error, ENOENT);
    // A folder exists but cannot be started.
    const auto folder = launcher.spawn("/", ProgramLookup::LiteralPath);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().system_error, EACCES);
    EXPECT_FALSE(folder.error().message.empty());
    // Arguments cannot be smuggled in through the name.
    EXPECT_EQ(launcher.spawn("true --version", ProgramLookup::SearchPath).error().system_error, ENOENT);
}

}  // namespace
}  // namespace brimvale::platform::linux
