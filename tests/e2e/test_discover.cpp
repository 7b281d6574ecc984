// quorvel-test: threaded
// The discover command (-D) of the real binary against the virtual module
// program: USB modules on the virtual USB bus (one held by another process,
// one whose version query fails), TCP/IP modules and a router on the test
// host of a private network namespace, routers over USB with and without
// modules on their I2C bus. The table lines are compared character for
// character; the router's traffic record shows what the scan probed and when
// routing to the host was on; the store shows what discovery recorded of
// each module. Also -I -D (the store's entry of each module found) and a
// module on USB that this user may not open.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "BackgroundProcess.h"
#include "BirdWriter.h"
#include "Module.h"
#include "NetnsRun.h"
#include "UsbBus.h"
#include "VModuleProcess.h"
#include "VModuleRecord.h"
#include "lxusb_identity.h"
#include "testsupport.h"
#include "usbbus_control.h"

using testsupport::ProcResult;
using testsupport::SplitLines;
using testsupport::TempDir;
using testsupport::VModuleProcess;

namespace {

const char* const VERSION_LINE = "Quorvel (Version: 2.10.6 Mar 15 2024)";
const char* const USB_HEADER = "    Device    Module   Router  Model          Firmware Version (Build)";
const char* const IP_HEADER =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]";

// Helper mode: holds a USB module's interface until stopped, as another
// program using the module would.
constexpr const char* kHoldUsb = "--hold-usb";

int HoldUsb(const char* serialText)
{
    Veltrane::Lumastrix::Module module(2, 0);
    Veltrane::Lumastrix::aWeaveConfig config;
    config.serverMode = false;
    config.fallbackToOther = false;
    module.setConfig(config);
    aErr err = module.connect(USB, static_cast<uint32_t>(strtoul(serialText, nullptr, 16)));
    if (err != aErrNone) {
        fprintf(stderr, "hold: cannot connect to %s: %d\n", serialText, err);
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    pause();   // until SIGTERM ends the process
    return 0;
}

// Standard output without the version line, which must come first.
std::vector<std::string> TableLines(const std::string& out)
{
    std::vector<std::string> lines = SplitLines(out);
    EXPECT_FALSE(lines.empty());
    if (lines.empty())
        return lines;
    EXPECT_EQ(lines.front(), VERSION_LINE);
    lines.erase(lines.begin());
    return lines;
}

// What a router's record shows of one scan: routing to the host switched on,
// a two-byte probe at speed 3 to every even address from 2 to 252 but the
// router's own (acknowledged where a module sits), routing switched off.
std::vector<std::string> ExpectedScan(unsigned routerAddress, const std::vector<unsigned>& children)
{
    std::vector<std::string> events = {"route to me on"};
    for (unsigned address = 2; address <= 252; address += 2) {
        if (address == routerAddress)
            continue;
        bool child = false;
        for (unsigned c : children)
            child = child || c == address;
        char line[64];
        snprintf(line, sizeof line, "i2c write %02X 2 bytes speed 3 %s", address, child ? "ack" : "nak");
        events.push_back(line);
    }
    events.push_back("route to me off");
    return events;
}

// The router's routing and I2C events, in order.
std::vector<std::string> ScanEvents(const std::string& record, const std::string& serial)
{
    std::vector<std::string> events;
    for (const std::string& e : testsupport::RecordEvents(record, serial))
        if (e.rfind("route to me ", 0) == 0 || e.rfind("i2c ", 0) == 0)
            events.push_back(e);
    return events;
}

std::vector<std::string> Repeated(const std::vector<std::string>& once, int times)
{
    std::vector<std::string> all;
    for (int i = 0; i < times; i++)
        all.insert(all.end(), once.begin(), once.end());
    return all;
}

// The store's time text (ctime's form): "Fri Mar 15 09:05:01 2024".
const std::regex kStoreDate("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");

// What discovery records of a module it read in the module's store entry.
struct Seen {
    const char* serial;
    const char* model;
    const char* version;
    const char* build;
};

std::string Attribute(const std::string& settings, const std::string& key)
{
    for (const std::string& line : SplitLines(testsupport::ReadFile(settings)))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "(absent)";
}

// The store holds an entry for exactly the modules read without error, with
// what was read and when; modules it could not read leave nothing.
void ExpectSeen(const std::string& storage, const std::vector<Seen>& expected)
{
    std::set<std::string> entries, serials;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(storage, ec))
        entries.insert(entry.path().filename().string());
    for (const Seen& seen : expected) {
        serials.insert(seen.serial);
        std::string settings = storage + "/" + seen.serial + "/.settings";
        EXPECT_EQ(Attribute(settings, "MODEL"), seen.model) << seen.serial;
        EXPECT_EQ(Attribute(settings, "FIRMWARE_VERSION"), seen.version) << seen.serial;
        EXPECT_EQ(Attribute(settings, "FIRMWARE_BUILD"), seen.build) << seen.serial;
        EXPECT_TRUE(std::regex_match(Attribute(settings, "LAST_SEEN_DATE"), kStoreDate)) << seen.serial;
    }
    EXPECT_EQ(entries, serials);
}

// ---------------------------------------------------------------------------
// USB, on the virtual bus

// Two modules on USB that read without error: 40F5849A (Cindrel 2.16.0,
// build 1234) and 00001234 (Brevon 2.10.6, build 77).
const std::vector<std::string> kTwoUsbModules = {
    "--serial", "40F5849A", "--address", "6", "--model", "13", "--build", "1234", "--heartbeat", "0",
    "--tcp", "off", "--usb", "on",
    "--module", "--serial", "1234", "--address", "8", "--model", "5", "--version", "0x2A000006",
    "--build", "77", "--heartbeat", "0", "--tcp", "off", "--usb", "on",
};

class UsbDiscover : public ::testing::Test {
protected:
    // Quorvel with the bus in front of libusb and no kernel driver nodes.
    ProcResult Quorvel(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"-i", store_.path()};
        all.insert(all.end(), args.begin(), args.end());
        testsupport::RunOptions options;
        options.env = {"LD_PRELOAD=" + testsupport::UsbBusPreload(), std::string(usbbus::kDirEnv) + "=" + bus_.path(),
                       std::string(LUMASTRIX_NODE_DIR_ENV) + "=" + nodes_.path()};
        return testsupport::RunQuorvel(all, options);
    }
    std::vector<std::string> Program(const std::vector<std::string>& modules)
    {
        // Every module records into the one file (modules behind a router
        // record into their router's).
        std::vector<std::string> args = {"--usb-bus", bus_.path()};
        for (const std::string& m : modules) {
            if (m == "--module")
                args.insert(args.end(), {"--record", record()});
            args.push_back(m);
        }
        args.insert(args.end(), {"--record", record()});
        return args;
    }
    std::string record() const { return store_.file("record"); }

    TempDir bus_;
    TempDir nodes_;
    TempDir store_;
};

TEST_F(UsbDiscover, ListsModulesInBusOrderWithVersionsAndTheErrorsOfThoseItCouldNotRead)
{
    std::vector<std::string> modules = kTwoUsbModules;
    modules.insert(modules.end(), {
        // held by another program
        "--module", "--serial", "ABCD", "--address", "10", "--heartbeat", "0", "--tcp", "off", "--usb", "on",
        "--module", "--serial", "BEEF", "--address", "12", "--heartbeat", "0", "--tcp", "off", "--usb", "on",
        "--fault", "refuse-option:7,29",
    });
    VModuleProcess program(Program(modules));
    testsupport::BackgroundProcess holder(
        {"/usr/bin/env", "LD_PRELOAD=" + testsupport::UsbBusPreload(),
         std::string(usbbus::kDirEnv) + "=" + bus_.path(), std::string(LUMASTRIX_NODE_DIR_ENV) + "=" + nodes_.path(),
         testsupport::SelfPath(), kHoldUsb, "0000ABCD"},
        store_.file("holder.err"));
    ASSERT_EQ(holder.ReadLine(), "held") << testsupport::ReadFile(store_.file("holder.err"));

    ProcResult r = Quorvel({"-D", "-t", "USB"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(TableLines(r.out), (std::vector<std::string>{
                                     "Searching for Lumastrix devices",
                                     "Discovered Devices: (USB)",
                                     USB_HEADER,
                                     "    00001234  08       08      Brevon         2.10.6 (77)",
                                     "    0000ABCD  [Error (25): Is someone else connected to this device?]",
                                     "    0000BEEF  [Error (29): Is someone else connected to this device?]",
                                     "    40F5849A  06       06      Cindrel        2.16.0 (1234)",
                                 }));
    ExpectSeen(store_.file("quorvel"),
               {{"00001234", "Brevon", "2.10.6", "77"}, {"40F5849A", "Cindrel", "2.16.0", "1234"}});
}

TEST_F(UsbDiscover, RouterScanFindsTheModulesOnItsI2CBusAndAnEmptyBusGivesAnEmptyList)
{
    VModuleProcess program(Program({
        "--serial", "C0FFEE", "--address", "16", "--model", "19", "--heartbeat", "0", "--tcp", "off", "--usb", "on",
        "--module", "--serial", "C001", "--parent", "C0FFEE", "--address", "4", "--model", "14",
        "--version", "3.1.4", "--build", "42", "--heartbeat", "0",
        "--module", "--serial", "C002", "--parent", "C0FFEE", "--address", "252", "--model", "15",
        "--heartbeat", "0", "--fault", "refuse-option:8,29",
        "--module", "--serial", "E3E3E3", "--address", "2", "--heartbeat", "0", "--tcp", "off", "--usb", "on",
    }));

    ProcResult r = Quorvel({"-D", "-t", "USB", "-r", "00C0FFEE"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(TableLines(r.out), (std::vector<std::string>{
                                     "Searching for Lumastrix Network devices connected to 00C0FFEE",
                                     "Discovered Devices: (USB)",
                                     USB_HEADER,
                                     "    0000C001  04       10      Dorvath        3.1.4 (42)",
                                     "    0000C002  [Error (29): Is someone else connected to this device?]",
                                 }));
    EXPECT_EQ(ScanEvents(record(), "00C0FFEE"), ExpectedScan(16, {4, 252}));

    r = Quorvel({"-D", "-t", "USB", "-r", "E3E3E3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(TableLines(r.out), (std::vector<std::string>{
                                     "Searching for Lumastrix Network devices connected to 00E3E3E3",
                                     "Discovered Devices: (USB)",
                                     "    No devices found.",
                                 }));
    EXPECT_EQ(ScanEvents(record(), "00E3E3E3"), ExpectedScan(2, {}));
    ExpectSeen(store_.file("quorvel"), {{"0000C001", "Dorvath", "3.1.4", "42"}});
}

// Standard output with every ctime-style date replaced by DATE.
std::vector<std::string> WithoutDates(const std::vector<std::string>& lines)
{
    std::vector<std::string> shown;
    for (const std::string& line : lines)
        shown.push_back(std::regex_replace(line, kStoreDate, "DATE"));
    return shown;
}

TEST_F(UsbDiscover, InfoShowsTheStoreEntryOfEachModuleFoundAndWhereANewerBuildIsStored)
{
    VModuleProcess program(Program(kTwoUsbModules));
    // 40F5849A has builds 1200 and 1300 stored (it runs 1234); 00001234 the
    // one it runs, and a file that is no image.
    std::string device = store_.file("quorvel/40F5849A");
    std::filesystem::create_directories(device);
    std::filesystem::create_directories(store_.file("quorvel/00001234"));
    for (auto build : {std::make_pair(1300u, "2.17.0"), std::make_pair(1200u, "2.15.9")}) {
        std::string error;
        ASSERT_TRUE(birdwriter::Image()
                        .Firmware(0x60000000, birdwriter::Pattern(2000, 1))
                        .Info(build.first, build.second, 0x40F5849A, "Cindrel")
                        .Write(device + "/" + std::to_string(build.first) + ".bird", &error))
            << error;
    }
    std::string error;
    ASSERT_TRUE(birdwriter::Image().Firmware(0x60000000, birdwriter::Pattern(10, 2)).Info(77, "2.10.6", 0x1234, "Brevon")
                    .Write(store_.file("quorvel/00001234/77.bird"), &error));
    testsupport::WriteFile(store_.file("quorvel/00001234/77.bird.old"), "not listed");
    testsupport::WriteFile(device + "/.settings", "LATEST_DOWNLOAD=1300.bird\nLAST_DOWNLOAD_DATE=Fri Mar 15 09:06:11 2024\n");
    auto size = [&](const std::string& path) { return std::to_string(std::filesystem::file_size(path)); };
    auto row = [](const std::string& build, const std::string& version, const std::string& bytes) {
        char line[128];
        snprintf(line, sizeof line, "    %-10s %-16s %10s  DATE", build.c_str(), version.c_str(), bytes.c_str());
        return std::string(line);
    };

    ProcResult r = Quorvel({"-I", "-D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(WithoutDates(TableLines(r.out)),
              (std::vector<std::string>{
                  "Searching for Lumastrix devices",
                  "Discovered Devices: (USB)",
                  USB_HEADER,
                  "    00001234  08       08      Brevon         2.10.6 (77)",
                  "    40F5849A  06       06      Cindrel        2.16.0 (1234)",
                  "",
                  "Stored information for device [00001234]: " + store_.file("quorvel/00001234"),
                  "    Attribute         Value",
                  "    CREATED_TIME      DATE",
                  "    FIRMWARE_BUILD    77",
                  "    FIRMWARE_VERSION  2.10.6",
                  "    LAST_SEEN_DATE    DATE",
                  "    MODEL             Brevon",
                  "    UPDATED_TIME      DATE",
                  "    Build      Version                Size  Date",
                  row("77", "2.10.6", size(store_.file("quorvel/00001234/77.bird"))),
                  "    Latest download:  none",
                  "    Latest transfer:  none",
                  "",
                  "Stored information for device [40F5849A]: " + device,
                  "    Attribute           Value",
                  "    FIRMWARE_BUILD      1234",
                  "    FIRMWARE_VERSION    2.16.0",
                  "    LAST_DOWNLOAD_DATE  DATE",
                  "    LAST_SEEN_DATE      DATE",
                  "    LATEST_DOWNLOAD     1300.bird",
                  "    MODEL               Cindrel",
                  "    UPDATED_TIME        DATE",
                  "    Build      Version                Size  Date",
                  row("1200", "2.15.9", size(device + "/1200.bird")),
                  row("1300", "2.17.0", size(device + "/1300.bird")),
                  "    Latest download:  1300.bird  (DATE)",
                  "    Latest transfer:  none",
                  "    Newer build stored: 1300 (2.17.0); the module runs 2.16.0 (1234)",
              }));

    // -I -d shows one entry; a device without one fails with a line.
    r = Quorvel({"-I", "-d", "1234"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(TableLines(r.out).size(), 12u) << r.out;
    r = Quorvel({"-I", "-d", "BEEF"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No stored information for device [0000BEEF] in " + store_.file("quorvel") + "\n");
    EXPECT_FALSE(std::filesystem::exists(store_.file("quorvel/0000BEEF"))) << "looking created an entry";
}

TEST_F(UsbDiscover, AModuleThisUserMayNotOpenIsNamedWithItsNodeAndFailsTheRun)
{
    VModuleProcess program(Program({"--serial", "40F5849A", "--address", "6", "--model", "13", "--build", "1234",
                                    "--heartbeat", "0", "--tcp", "off", "--usb", "on"}));
    // Listed after 40F5849A, so it is device 2 on bus 1.
    ASSERT_TRUE(usbbus::WriteDevice(bus_.path(), "ZZ", "serial = 0BADACCE\nproduct = 0x000D\nopen = access\n"));
    ProcResult r = Quorvel({"-D"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No permission to open /dev/bus/usb/001/002 (a Lumastrix module on USB): install the udev "
                     "rules that come with Quorvel (man Quorvel, PERMISSIONS)\n");
    EXPECT_EQ(TableLines(r.out), (std::vector<std::string>{
                                     "Searching for Lumastrix devices",
                                     "Discovered Devices: (USB)",
                                     USB_HEADER,
                                     "    40F5849A  06       06      Cindrel        2.16.0 (1234)",
                                 }));
    // A router that may not be opened is named too, instead of an empty scan.
    usbbus::RemoveDevice(bus_.path(), "ZZ");
    ASSERT_TRUE(usbbus::WriteDevice(bus_.path(), "ZZ", "serial = 00C0FFEE\nproduct = 0x0013\nopen = access\n"));
    r = Quorvel({"-D", "-t", "USB", "-r", "C0FFEE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(SplitLines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("No permission to open /dev/bus/usb/001/002 "), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// TCP/IP, only inside a private network namespace: the virtual modules run on
// the test host (10.77.0.2) and answer discovery there. Each test runs its
// commands in one namespace session and reads their results from files.

struct Command {
    const char* name;
    std::vector<std::string> args;
};

class TcpipDiscover : public ::testing::Test {
protected:
    // Runs the commands one after the other against the test host's modules;
    // false when namespaces are unavailable here (the test is then skipped).
    bool RunSession(const std::vector<Command>& commands)
    {
        std::string host = testsupport::VModuleBinary() + " --discovery 10.77.0.2" +
                           " --serial 40F5849A --address 6 --model 13 --build 1234 --heartbeat 0"
                           " --tcp 10.77.0.2:4001"
                           " --module --serial 1234 --address 8 --model 5 --version 0x2A000006 --build 77"
                           " --heartbeat 0 --tcp 10.77.0.2:4002"
                           " --module --serial BEEF --address 12 --model 13 --heartbeat 0 --tcp 10.77.0.2:4003"
                           " --fault refuse-option:7,29"
                           " --module --serial D272031D --address 32 --model 19 --build 5 --heartbeat 0"
                           " --tcp 10.77.0.2:4004 --record " + Record() +
                           " --module --serial 2181F0EE --parent D272031D --address 2 --model 14 --version 3.1.4"
                           " --build 42 --heartbeat 0"
                           " --module --serial C0DE --parent D272031D --address 64 --model 5"
                           " --version 0x2A000006 --build 7 --heartbeat 0"
                           " --module --serial FFFC --parent D272031D --address 252 --model 15 --heartbeat 0"
                           " --fault refuse-option:8,29";
        // Each command's output, errors and status land in files. The empty
        // virtual USB bus in front of libusb keeps the USB half of every
        // look-up to this test's own devices (none).
        std::string script = std::string("Q=$1 P=$2 B=$3 S=$4 D=$5\n") +
                             "run() { name=$1; shift; env LD_PRELOAD=\"$P\" " + usbbus::kDirEnv + "=\"$B\" " +
                             LUMASTRIX_NODE_DIR_ENV + "=\"$B\" \"$Q\" -i \"$S\" \"$@\" > \"$D/$name.out\" "
                             "2> \"$D/$name.err\"; echo $? > \"$D/$name.rc\"; }\n";
        for (const Command& c : commands) {
            script += std::string("run ") + c.name;
            for (const std::string& a : c.args)
                script += " " + a;
            script += "\n";
        }
        std::string bus = dir_.file("bus");
        std::filesystem::create_directory(bus);
        ProcResult r = testsupport::RunInNamespace(host, {"/bin/sh", "-c", script, "sh", QUORVEL_BIN,
                                                          testsupport::UsbBusPreload(), bus, Storage(), dir_.path()});
        if (r.status == testsupport::kNamespacesUnavailable) {
            skip_ = SplitLines(r.err).empty() ? "private network namespaces are unavailable" : SplitLines(r.err)[0];
            return false;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        return true;
    }

    std::string Record() const { return dir_.file("record"); }
    std::string Storage() const { return dir_.file("store"); }
    // One command's table; every -D run succeeds without an error line.
    std::vector<std::string> Table(const char* name) const
    {
        EXPECT_EQ(testsupport::ReadFile(dir_.file(std::string(name) + ".rc")), "0\n") << name;
        EXPECT_EQ(testsupport::ReadFile(dir_.file(std::string(name) + ".err")), "") << name;
        return TableLines(testsupport::ReadFile(dir_.file(std::string(name) + ".out")));
    }

    TempDir dir_;
    std::string skip_;
};

TEST_F(TcpipDiscover, ListsModulesWithAddressesVersionsAndIPAddressWhateverTheirErrors)
{
    if (!RunSession({{"tcpip", {"-D", "-t", "TCPIP"}}, {"default", {"-D"}}}))
        GTEST_SKIP() << skip_;
    // 0000BEEF refuses the version query: its line shows what discovery and
    // the build query gave, and no version.
    EXPECT_EQ(Table("tcpip"), (std::vector<std::string>{
                                  "Searching for Lumastrix devices",
                                  "Discovered Devices: (TCPIP)",
                                  IP_HEADER,
                                  "    40F5849A  06       06      Cindrel        2.16.0 (1234) [10.77.0.2]",
                                  "    00001234  08       08      Brevon         2.10.6 (77) [10.77.0.2]",
                                  "    0000BEEF  0C       0C      Cindrel        0.0.0 (1) [10.77.0.2]",
                                  "    D272031D  20       20      Istrel         2.16.0 (5) [10.77.0.2]",
                              }));
    // Without a transport only USB is searched, and the bus is empty.
    EXPECT_EQ(Table("default"), (std::vector<std::string>{
                                    "Searching for Lumastrix devices",
                                    "Discovered Devices: (USB)",
                                    "    No devices found.",
                                }));
    ExpectSeen(Storage() + "/quorvel", {{"40F5849A", "Cindrel", "2.16.0", "1234"},
                                        {"00001234", "Brevon", "2.10.6", "77"},
                                        {"D272031D", "Istrel", "2.16.0", "5"}});
}

TEST_F(TcpipDiscover, RouterScanListsItsModulesWithTheRoutersIPAddress)
{
    if (!RunSession({{"router", {"-D", "-t", "TCPIP", "-r", "D272031D"}}, {"router-any", {"-D", "-r", "D272031D"}}}))
        GTEST_SKIP() << skip_;
    // 0000FFFC refuses the model query: model 0 and no name (not a name made
    // up from model 0), the rest is read.
    const std::vector<std::string> modules = {
        "    2181F0EE  02       20      Dorvath        3.1.4 (42) [10.77.0.2]",
        "    0000C0DE  40       20      Brevon         2.10.6 (7) [10.77.0.2]",
        "    0000FFFC  FC       20                     2.16.0 (1) [10.77.0.2]",
    };
    std::vector<std::string> expected = {"Searching for Lumastrix Network devices connected to D272031D",
                                         "Discovered Devices: (TCPIP)", IP_HEADER};
    expected.insert(expected.end(), modules.begin(), modules.end());
    EXPECT_EQ(Table("router"), expected);

    // Without -t the router is looked up first: only TCP/IP has it.
    expected[1] = "Discovered Devices: (Unknown)";
    EXPECT_EQ(Table("router-any"), expected);

    // Both scans, each inside its own routing on and off.
    EXPECT_EQ(ScanEvents(Record(), "D272031D"), Repeated(ExpectedScan(0x20, {0x02, 0x40, 0xFC}), 2));
    ExpectSeen(Storage() + "/quorvel",
               {{"2181F0EE", "Dorvath", "3.1.4", "42"}, {"0000C0DE", "Brevon", "2.10.6", "7"}});
}

TEST_F(TcpipDiscover, ARouterNobodyAnswersForGivesAnEmptyListWithoutAMessage)
{
    if (!RunSession({{"nobody", {"-D", "-r", "0BADF00D"}}}))
        GTEST_SKIP() << skip_;
    EXPECT_EQ(Table("nobody"), (std::vector<std::string>{
                                   "Searching for Lumastrix Network devices connected to 0BADF00D",
                                   "Discovered Devices: (Unknown)",
                                   "    No devices found.",
                               }));
    EXPECT_EQ(ScanEvents(Record(), "D272031D"), std::vector<std::string>{});
    ExpectSeen(Storage() + "/quorvel", {});
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], kHoldUsb) == 0)
        return HoldUsb(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
