// The library as a product: installed with cmake --install, a program builds
// against it with the pkg-config line README gives, and runs.

#include <gtest/gtest.h>

#include <string>

#include "testsupport.h"

using testsupport::ProcResult;
using testsupport::TempDir;

namespace {

TEST(Library, InstalledItBuildsAProgramWithPkgConfig)
{
    TempDir prefix;
    ProcResult installed = testsupport::Run({"/bin/sh", "-c",
                                             "cmake --install \"$0\" --prefix \"$1\" >/dev/null",
                                             QUORVEL_BINARY_DIR, prefix.path()});
    ASSERT_EQ(installed.status, 0) << installed.err;
    // A sanitizer build's library needs the sanitizer's runtime at link time.
    std::string sanitize = QUORVEL_SANITIZE_FLAGS;
    testsupport::RunOptions options;
    options.env = {"PKG_CONFIG_PATH=" + prefix.path() + "/lib/pkgconfig"};
    options.timeoutSeconds = 120;
    ProcResult built = testsupport::Run(
        {"/bin/sh", "-c",
         "c++ " + sanitize + " \"$0\" $(pkg-config --cflags --libs lumastrix) -o \"$1\"",
         std::string(QUORVEL_SOURCE_DIR) + "/examples/read_module.cpp", prefix.path() + "/read_module"},
        options);
    ASSERT_EQ(built.status, 0) << built.err;
    ProcResult ran = testsupport::Run({prefix.path() + "/read_module"});
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.err, "usage: " + prefix.path() + "/read_module SERIAL (the module's serial number, hexadecimal)\n");
}

}  // namespace
