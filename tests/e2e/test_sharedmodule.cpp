// quorvel-test: threaded
// Two copies of the example program (examples/read_module) on one module of
// the virtual USB bus, as README shows: the first connects with the default
// settings and becomes the module's link server, the second finds that
// server by multicast on loopback (this program runs in a private network
// namespace) and reads the module's true values through it. Both keep their
// connection and read again on demand; when the server's process dies, the
// other's next read fails with one line instead of hanging.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BackgroundProcess.h"
#include "UsbBus.h"
#include "VModuleProcess.h"
#include "VModuleRecord.h"
#include "testsupport.h"
#include "usbbus_control.h"

using testsupport::BackgroundProcess;
using testsupport::TempDir;
using testsupport::VModuleProcess;

namespace {

const char kValues[] = "model 13 (Cindrel), firmware 2.16.0, serial number 40F5849A";
const char kServing[] = "Connected to 40F5849A over USB, serving it to other programs on port ";
const char kThroughServer[] = "Connected to 40F5849A through the link server on port ";

std::string PortOf(const std::string& line, const std::string& prefix)
{
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

TEST(SharedModule, TwoCopiesOfTheExampleShareAModuleThroughTheFirstOnesLinkServer)
{
    ASSERT_TRUE(testsupport::UsbBusLoaded());
    TempDir dir;
    setenv(usbbus::kDirEnv, dir.path().c_str(), 1);
    std::string record = dir.path() + "/record";
    VModuleProcess module({"--usb-bus", dir.path(), "--serial", "40F5849A", "--address", "6", "--model", "13",
                           "--version", "2.16.0", "--heartbeat", "1000", "--tcp", "off", "--usb", "on", "--record",
                           record});

    auto first = std::make_unique<BackgroundProcess>(std::vector<std::string>{QUORVEL_READ_MODULE_BIN, "40F5849A"},
                                                     dir.path() + "/first.err");
    std::string port = PortOf(first->ReadLine(), kServing);
    ASSERT_FALSE(port.empty()) << testsupport::ReadFile(dir.path() + "/first.err");
    EXPECT_EQ(first->ReadLine(), kValues);

    BackgroundProcess second({QUORVEL_READ_MODULE_BIN, "40F5849A"}, dir.path() + "/second.err");
    EXPECT_EQ(PortOf(second.ReadLine(), kThroughServer), port) << testsupport::ReadFile(dir.path() + "/second.err");
    EXPECT_EQ(second.ReadLine(), kValues);
    // Both hold their connections and read again on demand.
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(second.WriteLine(""));
        EXPECT_EQ(second.ReadLine(), kValues);
        ASSERT_TRUE(first->WriteLine(""));
        EXPECT_EQ(first->ReadLine(), kValues);
    }
    std::vector<std::string> events = testsupport::RecordEvents(record, "40F5849A");
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.find(" usb open") != std::string::npos; }),
              1)
        << "one USB connection, the server's";

    // The server's process dies: the other's next read fails at once, with a line.
    first->Kill();
    ASSERT_TRUE(second.WriteLine(""));
    EXPECT_EQ(second.ReadLine(5000), "");
    EXPECT_EQ(second.Stop(SIGTERM, 5000), 1);
    EXPECT_NE(testsupport::ReadFile(dir.path() + "/second.err").find("Could not read the module"), std::string::npos);
    unsetenv(usbbus::kDirEnv);
}

// The demo README shows, run as README says; the ports are whatever the
// system chose.
TEST(SharedModule, TheShareDemoPrintsWhatReadmeShows)
{
    std::string readme = testsupport::ReadFile(std::string(QUORVEL_SOURCE_DIR) + "/README.md");
    size_t start = readme.find("$ ./examples/share-demo\n");
    ASSERT_NE(start, std::string::npos);
    start += strlen("$ ./examples/share-demo\n");
    std::string shown = readme.substr(start, readme.find("```", start) - start);

    testsupport::RunOptions options;
    options.env = {"QUORVEL_USBBUS_PRELOAD=" + testsupport::UsbBusPreload()};
    options.timeoutSeconds = 60;
    testsupport::ProcResult r =
        testsupport::Run({std::string(QUORVEL_SOURCE_DIR) + "/examples/share-demo", QUORVEL_BINARY_DIR}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    auto anyPort = [](std::string text) {
        for (size_t at = 0; (at = text.find(" on port ", at)) != std::string::npos;) {
            at += strlen(" on port ");
            size_t end = text.find_first_not_of("0123456789", at);
            text.replace(at, end - at, "N");
        }
        return text;
    };
    EXPECT_EQ(anyPort(r.out), anyPort(shown));
}

}  // namespace

int main(int argc, char** argv)
{
    testsupport::ReexecWithUsbBus(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
