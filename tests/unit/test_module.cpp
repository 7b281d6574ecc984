// quorvel-test: threaded
// Module and Link against the virtual module program: connecting by
// specifier over TCP on 127.0.0.1, by serial number on the virtual USB bus
// and (inside a private network namespace) over TCP/IP discovery; address
// learning; reaching a module behind a router through the router's link;
// raw commands, the echo, capability queries and the packet log file.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Elapsed.h"
#include "I2CClass.h"
#include "LoopbackLink.h"
#include "Module.h"
#include "NetnsRun.h"
#include "SystemClass.h"
#include "UsbBus.h"
#include "VModuleProcess.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "lxusb_identity.h"
#include "testsupport.h"
#include "usbbus_control.h"

using namespace Veltrane::Lumastrix;
using testsupport::LoopbackTcpSpec;
using testsupport::MillisecondsSince;
using testsupport::ProcResult;
using testsupport::TempDir;
using testsupport::VModuleProcess;

namespace {

// The serial number the module programs below are started with (--serial 40F5849A).
const uint32_t kSerial = 0x40F5849A;

// Counts the uses of whatever link the module currently holds, as the link manager reports them.
int32_t UseCount(const Module& module)
{
    return aLinkManager_GetUseCount(module.getLink()->getLinkId());
}

// With serverMode and fallbackToOther off, connect goes to the transport itself rather than
// through a link server; the other fields keep what aWeaveConfig's construction gives them.
aWeaveConfig DirectConfig()
{
    aWeaveConfig config;
    config.serverMode = false;
    config.fallbackToOther = false;
    return config;
}

// ---------------------------------------------------------------------------
// Without a module

TEST(ModuleConnect, RefusesWhatItCannotReachAndStaysUnconnected)
{
    // A Link with no specifier: connect fails with aErrConfiguration, and getConfig shows the
    // defaults a new Link starts with.
    Link link("plain");
    EXPECT_STREQ(link.getName(), "plain");
    EXPECT_EQ(link.connect(), aErrConfiguration) << "no specifier";
    aWeaveConfig config;
    EXPECT_EQ(link.getConfig(&config), aErrNone);
    EXPECT_TRUE(config.serverMode);
    EXPECT_TRUE(config.fallbackToOther);
    EXPECT_TRUE(config.loopbackOnly);
    EXPECT_EQ(config.serverPort, 0);
    EXPECT_EQ(config.interfaceAddress, htonl(INADDR_LOOPBACK));

    // A port nobody listens on.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&local), &size), 0);
    close(probe);

    // Each case changes only the specifier type and server mode. After every failure the link must
    // still have id 0 and status kLinkError, showing a failed connect keeps nothing.
    struct Case {
        const char* what;
        int32_t type;
        bool serverMode;
        aErr result;
    } cases[] = {
        {"link server client, server mode off", AWEAVE, false, aErrConfiguration},
        {"served USB link to no module", USB, true, aErrConnection},
        {"no transport", INVALID, false, aErrMode},
        {"unknown type", 9, false, aErrMode},
        {"nobody listening", TCPIP, false, aErrConnection},
    };
    for (const Case& c : cases) {
        // The specifier is rebuilt each time from the unused port, so only type differs between
        // cases.
        linkSpec spec = LoopbackTcpSpec(ntohs(local.sin_port));
        spec.type = c.type;
        config.serverMode = c.serverMode;
        ASSERT_EQ(link.setConfig(config), aErrNone);
        ASSERT_EQ(link.setLinkSpecifier(spec), aErrNone);
        EXPECT_EQ(link.connect(), c.result) << c.what;
        EXPECT_EQ(link.getLinkId(), 0) << c.what;
        EXPECT_EQ(link.getStatus(), kLinkError) << c.what;
    }

    // A Module that was never connected: calls that need a link report aErrConnection,
    // enablePacketLog reports aErrConfiguration and getLinkSpecifier reports aErrNotFound.
    Module module(2, 0);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.getStatus(), kLinkError);
    EXPECT_EQ(module.enablePacketLog("/dev/null"), aErrConfiguration);
    linkSpec spec;
    EXPECT_EQ(module.getLinkSpecifier(&spec), aErrNotFound);
    uint8_t data[1] = {0};
    EXPECT_EQ(module.getLink()->sendPacket(2, 23, 1, data), aErrConnection);
    EXPECT_EQ(module.debug(data, 1), aErrConnection);
    uint8_t count = 0;
    EXPECT_EQ(module.classQuantity(3, &count), aErrConnection);
}

// ---------------------------------------------------------------------------
// TCP on 127.0.0.1

class TcpModule : public ::testing::Test {
protected:
    TempDir dir_;
    // Members are initialised in declaration order, so program_ is already running when spec_
    // reads its port.
    VModuleProcess program_{{"--serial", "40F5849A", "--address", "6", "--model", "13", "--heartbeat", "0"}};
    linkSpec spec_ = LoopbackTcpSpec(program_.port());
};

TEST_F(TcpModule, ConnectsFromASpecifierLearnsTheAddressAndHoldsTheConnectionUntilDisconnected)
{
    // Address 0: the module learns address 6 from the program while it connects.
    Module module(0, 0);
    ASSERT_EQ(module.connectFromSpec(spec_), aErrNone);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.getStatus(), kLinkRunning);
    EXPECT_EQ(module.getModuleAddress(), 6);
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kSerial);

    // While connected the connection and its settings stay as they are.
    EXPECT_EQ(module.connectFromSpec(spec_), aErrBusy);
    EXPECT_EQ(module.getLink()->connect(), aErrConnection);
    EXPECT_EQ(module.reconnect(), aErrConnection);
    aWeaveConfig config;
    ASSERT_EQ(module.getConfig(&config), aErrNone);
    EXPECT_EQ(module.setConfig(config), aErrPermission);
    EXPECT_EQ(module.getLink()->setLinkSpecifier(spec_), aErrBusy);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(UseCount(module), 1);

    // The id is saved before disconnect so the released link can still be queried afterwards.
    int32_t id = module.getLink()->getLinkId();
    EXPECT_EQ(module.disconnect(), aErrNone);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.getStatus(), kLinkError);
    EXPECT_EQ(aLink_GetStatus(id), kLinkNoStream) << "the link was released";
    EXPECT_EQ(system.getSerialNumber(&serial), aErrConnection);

    // The address is cleared so reconnect has to learn it again; reconnect reuses the stored
    // specifier, which still matches spec_ byte for byte.
    module.setModuleAddress(0);
    ASSERT_EQ(module.reconnect(), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), 6);
    linkSpec stored;
    ASSERT_EQ(module.getLinkSpecifier(&stored), aErrNone);
    EXPECT_EQ(memcmp(&stored, &spec_, sizeof stored), 0);
}

TEST_F(TcpModule, RawCommandsCheckTheirArgumentsAndTimeOut)
{
    Module module(0, 0);
    ASSERT_EQ(module.connectFromSpec(spec_), aErrNone);
    Link* link = module.getLink();
    // Command 23 with 27 data bytes is accepted and comes back as a 28-byte reply, while 28 data
    // bytes are refused with aErrParam. Addresses 7 and 0 give aErrPacket.
    uint8_t data[aPACKET_MAX_DATA] = {1, 2, 3, 4, 5};
    EXPECT_EQ(link->sendPacket(6, 23, 28, data), aErrParam);
    EXPECT_EQ(link->sendPacket(7, 23, 1, data), aErrPacket);
    EXPECT_EQ(link->sendPacket(0, 23, 1, data), aErrPacket);
    ASSERT_EQ(link->sendPacket(6, 23, 27, data), aErrNone);

    const uint8_t echo = 23;
    uint8_t length = 1;
    uint8_t reply[aPACKET_MAX_DATA];
    // With length set to 1, only a reply to address 6 whose first byte matches echo is taken; on
    // return length holds the full reply length.
    ASSERT_EQ(link->receivePacket(6, &echo, &length, reply), aErrNone);
    EXPECT_EQ(length, 28);
    EXPECT_EQ(reply[0], 23);
    EXPECT_EQ(memcmp(&reply[1], data, 27), 0);

    length = 1;
    // No reply is waiting for address 5, so aErrPacket. The next receive for 6 finds nothing
    // either, because the echo was already taken, and times out after at least 900 ms.
    EXPECT_EQ(link->receivePacket(5, &echo, &length, reply), aErrPacket);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link->receivePacket(6, &echo, &length, reply), aErrTimeout);
    EXPECT_GE(MillisecondsSince(start), 900);

    // The echo test and the capability queries on the same link.
    EXPECT_EQ(module.debug(data, 5), aErrNone);
    // The program answers one capability query as present and the other with aErrInvalidOption.
    EXPECT_EQ(module.hasUEI(3, 8, 0, 0x40), aErrNone);
    EXPECT_EQ(module.hasUEI(8, 1, 0, 0x40), aErrInvalidOption);
    // count starts at 9 so the test can see it was overwritten: class 3 gives 1, and the unknown
    // class 77 gives 0 with aErrNone rather than an error.
    uint8_t count = 9;
    EXPECT_EQ(module.classQuantity(3, &count), aErrNone);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(module.classQuantity(77, &count), aErrNone);
    EXPECT_EQ(count, 0);
}

TEST_F(TcpModule, PacketLogFileHoldsStartAndTheFramesOfAnExchange)
{
    Module module(0, 0);
    ASSERT_EQ(module.connectFromSpec(spec_), aErrNone);
    std::string path = dir_.file("packets.log");
    ASSERT_EQ(module.enablePacketLog(path.c_str()), aErrNone);
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    ASSERT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 13);
    ASSERT_EQ(module.disablePacketLog(), aErrNone);
    std::string log = testsupport::ReadFile(path);
    // The std::string(pointer, 12) constructor keeps the NUL inside the literal, which a plain
    // string would cut off. rfind at position 0 equal to 0 checks that the log starts with this
    // text.
    EXPECT_EQ(log.rfind(std::string("6 < START\0\r\n", 12), 0), 0u) << log;
    // Frames are logged as one hex byte followed by a space, with ">" for sent and "<" for
    // received and CRLF line endings; the reply carries the model 13 as 0xD.
    EXPECT_NE(log.find("5 > 0x6 0x3 0x3 0x48 0x20 \r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("6 < 0x6 0x4 0x3 0x8 0x0 0xD \r\n"), std::string::npos) << log;

    // Switched off, nothing more is written.
    ASSERT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(testsupport::ReadFile(path), log);
}

TEST(TcpModuleFaults, AnUnansweredAddressQueryFailsTheConnectButLeavesTheLinkUp)
{
    VModuleProcess program({"--serial", "40F5849A", "--address", "6", "--heartbeat", "0", "--fault",
                            "no-address-reply"});
    linkSpec spec = LoopbackTcpSpec(program.port());
    // Address 10 is wrong on purpose. The unanswered address query makes connect return
    // aErrNotReady, yet the link stays up and the address stays 10 until it is set by hand.
    Module module(10, 0);
    EXPECT_EQ(module.connectFromSpec(spec), aErrNotReady);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.getModuleAddress(), 10);
    module.setModuleAddress(6);
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    EXPECT_EQ(system.getModel(&model), aErrNone);

    // Without networking mode nothing is asked; the link is shared.
    Module known(6, false, 0);
    // Connecting by the same specifier reuses the open link, so its use count rises to 2.
    EXPECT_EQ(known.connectFromSpec(spec), aErrNone);
    EXPECT_EQ(UseCount(known), 2);
}

TEST(TcpRouter, AModuleBehindTheRouterSharesItsLinkAndKeepsItsI2CAddress)
{
    // One program runs two modules: serial 100 at address 2, and serial 200 behind it (parent 100)
    // at address 4. The --serial values are read as hex, which is why the child reports 0x200.
    VModuleProcess program({"--serial", "100", "--address", "2", "--heartbeat", "0", "--module", "--serial", "200",
                            "--parent", "100", "--address", "4", "--heartbeat", "0"});
    Module router(0, 0);
    ASSERT_EQ(router.connectFromSpec(LoopbackTcpSpec(program.port())), aErrNone);
    ASSERT_EQ(router.getModuleAddress(), 2);

    // The I2C write probe: only where a module sits is it acknowledged.
    I2CClass bus;
    bus.init(&router, 0);
    // A zero-length write is acknowledged at 4, where the child sits, and gives aErrNotFound at 6,
    // where no module is.
    EXPECT_EQ(bus.write(4, 0, nullptr), aErrNone);
    EXPECT_EQ(bus.write(6, 0, nullptr), aErrNotFound);

    Module child(4, 0);
    // The child shares the router's link id and adds one use. A second call while already
    // connected returns aErrNone and adds none.
    ASSERT_EQ(child.connectThroughLinkModule(&router), aErrNone);
    EXPECT_EQ(child.getLink()->getLinkId(), router.getLink()->getLinkId());
    EXPECT_EQ(UseCount(router), 2);
    EXPECT_EQ(child.getModuleAddress(), 4);
    EXPECT_EQ(child.connectThroughLinkModule(&router), aErrNone) << "already connected";
    EXPECT_EQ(UseCount(router), 2);

    SystemClass routerSystem, childSystem;
    routerSystem.init(&router, 0);
    childSystem.init(&child, 0);
    // The child's serial is asked for only after routeToMe(1) on the router has succeeded.
    ASSERT_EQ(routerSystem.routeToMe(1), aErrNone);
    uint32_t serial = 0;
    EXPECT_EQ(childSystem.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x200u);

    // Networking mode is off: reconnecting does not take the router's address.
    EXPECT_EQ(child.disconnect(), aErrNone);
    EXPECT_TRUE(router.isConnected());
    EXPECT_EQ(UseCount(router), 1);
    ASSERT_EQ(child.reconnect(), aErrNone);
    EXPECT_EQ(child.getModuleAddress(), 4);
    EXPECT_EQ(UseCount(router), 2);

    // A router that holds no link, or never had a specifier.
    child.disconnect();
    router.disconnect();
    Module other(8, 0);
    EXPECT_EQ(other.connectThroughLinkModule(&router), aErrInitialization);
    Module never(0, 0);
    EXPECT_EQ(other.connectThroughLinkModule(&never), aErrNotFound);
    EXPECT_EQ(other.connectThroughLinkModule(nullptr), aErrParam);
    EXPECT_FALSE(other.isConnected());
}

// ---------------------------------------------------------------------------
// USB on the virtual bus

class UsbModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both variables are set before the program starts, so the program and the library see the
        // same bus and node directories.
        ASSERT_TRUE(testsupport::UsbBusLoaded());
        setenv(usbbus::kDirEnv, bus_.path().c_str(), 1);
        setenv(LUMASTRIX_NODE_DIR_ENV, nodes_.path().c_str(), 1);
        // Two USB-only modules: serial 40F5849A at address 6 with model 13, and serial 1234 at
        // address 8 with model 5.
        program_.reset(new VModuleProcess({"--usb-bus", bus_.path(), "--serial", "40F5849A", "--address", "6",
                                           "--model", "13", "--heartbeat", "0", "--tcp", "off", "--usb", "on",
                                           "--module", "--serial", "1234", "--address", "8", "--model", "5",
                                           "--heartbeat", "0", "--tcp", "off", "--usb", "on"}));
    }
    void TearDown() override
    {
        // The program is stopped before the variables are cleared, while the directories still
        // exist.
        program_.reset();
        unsetenv(usbbus::kDirEnv);
        unsetenv(LUMASTRIX_NODE_DIR_ENV);
    }

    TempDir bus_;
    TempDir nodes_;
    std::unique_ptr<VModuleProcess> program_;
};

TEST_F(UsbModule, ConnectsBySerialNumberAndSharesTheLinkWithASecondModuleObject)
{
    Module module(0, 0);
    // connect refuses serial 0 with aErrParam; discovering by model with serial 0 is done through
    // discoverAndConnect.
    EXPECT_EQ(module.connect(USB, 0), aErrParam);
    // The default settings put a link server in front of the USB link and
    // reach the module through it.
    ASSERT_EQ(module.connect(USB, kSerial), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), 6);
    aWeaveConfig served;
    ASSERT_EQ(module.getConfig(&served), aErrNone);
    // A nonzero server port on the loopback interface shows that a link server was placed in front
    // of the USB link.
    EXPECT_NE(served.serverPort, 0);
    EXPECT_EQ(served.interfaceAddress, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(module.disconnect(), aErrNone);

    // setConfig works here only because the module was disconnected above; while connected it
    // gives aErrPermission.
    ASSERT_EQ(module.setConfig(DirectConfig()), aErrNone);
    ASSERT_EQ(module.connect(USB, kSerial), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), 6);
    linkSpec spec;
    ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, USB);
    EXPECT_EQ(spec.serial_num, kSerial);

    // A second Module with the same settings and serial gets the same link id, and its disconnect
    // leaves the first module working.
    Module second(0, 0);
    ASSERT_EQ(second.setConfig(DirectConfig()), aErrNone);
    ASSERT_EQ(second.connect(USB, kSerial), aErrNone);
    EXPECT_EQ(second.getLink()->getLinkId(), module.getLink()->getLinkId());
    EXPECT_EQ(UseCount(module), 2);
    EXPECT_EQ(second.disconnect(), aErrNone);
    EXPECT_TRUE(module.isConnected());
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kSerial);

    Module absent(0, 0);
    ASSERT_EQ(absent.setConfig(DirectConfig()), aErrNone);
    // No module with this serial is on the bus, so aErrNotFound.
    EXPECT_EQ(absent.connect(USB, 0x12345678), aErrNotFound);
}

TEST_F(UsbModule, WithoutASerialNumberTheFirstModuleOfTheModelIsTaken)
{
    // Model 0 takes the first device the bus lists, 00001234 at address 8. Model 99 matches
    // nothing, and the address stays 0.
    struct Case {
        uint8_t model;
        uint8_t address;
        aErr result;
    } cases[] = {  // the bus lists devices in name order: 00001234 first
        {5, 8, aErrNone}, {13, 6, aErrNone}, {0, 8, aErrNone}, {99, 0, aErrNotFound}};
    for (const Case& c : cases) {
        Module module(0, c.model);
        ASSERT_EQ(module.setConfig(DirectConfig()), aErrNone);
        EXPECT_EQ(module.discoverAndConnect(USB, 0), c.result) << int(c.model);
        EXPECT_EQ(module.getModuleAddress(), c.address) << int(c.model);
    }
}

// ---------------------------------------------------------------------------
// TCP/IP discovery, only inside a private network namespace: the test starts
// this program again there, and the probe reports what it connected to.

constexpr const char* kConnectProbe = "--connect-probe";

// Prints label, error text, address and serial as eight hex digits. The serial is read only on
// success, so a failure prints zeros; the module is disconnected each time.
void ProbeConnect(const char* what, Module& module, aErr err)
{
    uint32_t serial = 0;
    if (err == aErrNone) {
        SystemClass system;
        system.init(&module, 0);
        system.getSerialNumber(&serial);
    }
    printf("%s %s address %u serial %08X\n", what, aError_GetErrorText(err), module.getModuleAddress(), serial);
    module.disconnect();
}

int ConnectProbe()
{
    // Outside a private namespace the probe stops with status 2 instead of reaching real networks.
    if (!testsupport::InPrivateNamespace()) {
        fprintf(stderr, "probe: runs only inside a private network namespace (tools/netns/run-in-netns)\n");
        return 2;
    }
    {
        Module module(0, 0);
        ProbeConnect("serial", module, module.connect(TCPIP, 0x1234));
    }
    {
        Module module(0, 13);
        ProbeConnect("model", module, module.discoverAndConnect(TCPIP, 0));
    }
    {
        Module module(0, 0);
        ProbeConnect("absent", module, module.connect(TCPIP, 0x777));
    }
    return 0;
}

TEST(TcpDiscoveryModule, ConnectsBySerialNumberOrModelFoundOnTheTestHost)
{
    // The host program offers discovery on a namespace address and runs two modules, each on its
    // own TCP port.
    std::string host = testsupport::VModuleBinary() +
                       " --discovery 10.77.0.2"
                       " --serial 40F5849A --address 2 --model 13 --heartbeat 0 --tcp 10.77.0.2:4001"
                       " --module --serial 1234 --address 8 --model 5 --heartbeat 0 --tcp 10.77.0.2:4002";
    // The namespace runs the host together with this binary in probe mode. Where namespaces are
    // unavailable the test is skipped, citing the first line of stderr.
    ProcResult r = testsupport::RunInNamespace(host, {testsupport::SelfPath(), kConnectProbe});
    if (r.status == testsupport::kNamespacesUnavailable)
        GTEST_SKIP() << testsupport::SplitLines(r.err).front();
    ASSERT_EQ(r.status, 0) << r.err;
    // Serial 0x1234 reaches the module at address 8, model 13 reaches the one at address 2, and
    // the unknown serial 0x777 reports aErrNotFound with zeros.
    EXPECT_EQ(testsupport::SplitLines(r.out), (std::vector<std::string>{
                                                  "serial aErrNone address 8 serial 00001234",
                                                  "model aErrNone address 2 serial 40F5849A",
                                                  "absent aErrNotFound address 0 serial 00000000",
                                              }));
}

}  // namespace

int main(int argc, char** argv)
{
    // Probe mode is checked before ReexecWithUsbBus and gtest start, so the child run does nothing
    // but ConnectProbe.
    if (argc > 1 && strcmp(argv[1], kConnectProbe) == 0)
        return ConnectProbe();
    testsupport::ReexecWithUsbBus(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
