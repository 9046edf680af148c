// Libraries opened on first use: a library or a symbol that is not there is
// an error value naming it, never a crash.

#include "shared_library.hpp"

#include <gtest/gtest.h>

namespace brimvale {
namespace {

TEST(SharedLibrary, OpensALibraryAndTakesItsFunctions) {
    auto libm = SharedLibrary::open("libm.so.6");
    ASSERT_TRUE(libm) << libm.error();
    auto cosine = libm->function<double (*)(double)>("cos");
    ASSERT_TRUE(cosine) << cosine.error();
    EXPECT_EQ((*cosine)(0.0), 1.0);
}

TEST(SharedLibrary, AMissingLibraryOrSymbolIsAnErrorNamingIt) {
    auto missing = SharedLibrary::open("libbrimvale-missing.so.0");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("cannot open libbrimvale-missing.so.0: ", 0), 0u) << missing.error();
    EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();

    auto libm = SharedLibrary::open("libm.so.6");
    ASSERT_TRUE(libm);
    auto absent = libm->function<void (*)()>("brimvale_missing_function");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "libm.so.6 has no symbol brimvale_missing_function");
}

}  // namespace
}  // namespace brimvale
