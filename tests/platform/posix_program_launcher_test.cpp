// Starting real programs without a shell.

#include "platform/linux/posix_program_launcher.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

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

TEST(PosixProgramLauncher, PassesEachArgumentWhole) {
    char pattern[] = "/tmp/bv-spawn-args-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path out = std::filesystem::path(pattern) / "args";
    PosixProgramLauncher launcher;
    ASSERT_TRUE(launcher.spawn_with_arguments(
        "/bin/sh", ProgramLookup::LiteralPath,
        {"-c", "printf '%s|' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out.string(), "a b", "$HOME", ";c"}));
    std::string written;
    for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream file(out);
    std::getline(file, written);
    EXPECT_EQ(written, "a b|$HOME|;c|");
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace brimvale::platform::linux
