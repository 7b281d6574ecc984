// quorvel-test: threaded
// Links against the virtual module program (sim/vmodule) over TCP on
// 127.0.0.1 and over the virtual USB bus, and serial links on
// pseudo-terminals: creation, sharing by identifier, stop and reset, and what
// the module saw of it in its traffic record.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "UsbBus.h"
#include "VModuleProcess.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "lxusb_identity.h"
#include "testsupport.h"
#include "usbbus_control.h"

using namespace testsupport;

namespace {

// Deadlines use a steady clock, so a change to the wall clock cannot stretch or cut a wait.
typedef std::chrono::steady_clock Clock;

// Matches the --serial argument given to the virtual module; ReadSerial results are compared with
// it.
const uint32_t kSerial = 0x40F5849A;
const uint8_t kModuleAddress = 2;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Record lines without their timestamps ("rx AF 01 00", "ev 40F5849A link 1 route off").
std::vector<std::string> RecordLines(const std::string& path)
{
    // The first three characters (the tag, such as "rx ") are kept, and everything up to the first
    // space after them is dropped. So "rx <stamp> AF 01 00" becomes "rx AF 01 00". Lines of three
    // characters or fewer, or lines with no later space, are skipped.
    std::vector<std::string> lines;
    for (const auto& text : SplitLines(ReadFile(path))) {
        size_t stamp = text.find(' ', 3);
        if (text.size() > 3 && stamp != std::string::npos)
            lines.push_back(text.substr(0, 3) + text.substr(stamp + 1));
    }
    return lines;
}

// The record once the condition holds for it (the module writes each line as
// the frame arrives, after the link already handed it to the socket).
std::vector<std::string> AwaitRecord(const std::string& path,
                                     const std::function<bool(const std::vector<std::string>&)>& done)
{
    // Rereads every 5 ms for up to 10 s. It returns the last read even if the condition never
    // held, so the caller's checks report what was actually seen.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    std::vector<std::string> lines = RecordLines(path);
    while (!done(lines) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lines = RecordLines(path);
    }
    return lines;
}

size_t Count(const std::vector<std::string>& lines, const std::string& part)
{
    // Counts matching lines, not matches: a line holding the part twice adds one.
    size_t n = 0;
    for (const auto& line : lines)
        n += line.find(part) != std::string::npos;
    return n;
}

std::function<bool(const std::vector<std::string>&)> Has(const std::string& part, size_t times = 1)
{
    // Captures by value, so the predicate stays valid after Has returns.
    return [part, times](const std::vector<std::string>& lines) { return Count(lines, part) >= times; };
}

bool IsSystemReply(const aPacket* packet, void* reference)
{
    // `reference` must point to one byte, the option that the reply's second data byte has to
    // equal.
    uint8_t option = *static_cast<uint8_t*>(reference);
    return packet->address == kModuleAddress && packet->length >= 3 && packet->data[0] == 3 &&
           packet->data[1] == option;
}

// Asks the module's system entity for its serial number through the link.
uint32_t ReadSerial(int32_t id)
{
    const uint8_t request[] = {3, 0x40 | 9, 0x20};
    aPacket* packet = aPacket_CreateWithData(kModuleAddress, sizeof request, request);
    EXPECT_EQ(aLink_PutPacket(id, packet), aErrNone);
    aPacket_Destroy(&packet);
    uint8_t option = 9;
    // Takes only the first packet that IsSystemReply accepts with option 9.
    aPacket* reply = aLink_AwaitFirst(id, IsSystemReply, &option, 5000);
    // A missing or wrong-length reply yields 0, which never equals kSerial, so the test fails
    // instead of reading past the data.
    if (!reply || reply->length != 7) {
        aPacket_Destroy(&reply);
        return 0;
    }
    // Bytes 3 to 6 form a big-endian number: 40 F5 84 9A gives 0x40F5849A. Byte 3 is widened first
    // because a byte of 0x80 or more, promoted to int and shifted by 24, would overflow.
    uint32_t serial = static_cast<uint32_t>(reply->data[3]) << 24 | reply->data[4] << 16 | reply->data[5] << 8 |
                      reply->data[6];
    aPacket_Destroy(&reply);
    return serial;
}

class TcpLink : public ::testing::Test {
protected:
    // By default the module gets heartbeat 0; AnswersTheModulesHeartbeats passes 20 instead.
    void Start(const std::vector<std::string>& extra = {"--heartbeat", "0"})
    {
        std::vector<std::string> args = {"--serial", "40F5849A", "--record", record()};
        args.insert(args.end(), extra.begin(), extra.end());
        program_.reset(new VModuleProcess(args));
        port_ = static_cast<uint16_t>(program_->port());
    }
    void TearDown() override
    {
        // id_ is nonzero only if a test left its link open. Tests that destroy it themselves reset
        // id_ so it is not destroyed twice.
        if (id_)
            aLink_Destroy(&id_);
    }
    std::string record() const { return dir_.file("record"); }

    TempDir dir_;
    std::unique_ptr<VModuleProcess> program_;
    uint16_t port_ = 0;
    int32_t id_ = 0;
};

TEST_F(TcpLink, StartsRoutedAndExchangesWithTheModule)
{
    Start();
    id_ = aLink_CreateTCPIP(kLoopback, port_);
    ASSERT_NE(id_, 0);
    EXPECT_EQ(aLink_GetStatus(id_), kLinkRunning);
    // A new link starts with one user.
    EXPECT_EQ(aLinkManager_GetUseCount(id_), 1);
    EXPECT_EQ(ReadSerial(id_), kSerial);
    EXPECT_EQ(aLink_Sync(id_), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id_), kLinkRunning);
    EXPECT_EQ(ReadSerial(id_), kSerial);
    // Waits for the route-on frame before counting, because the module records frames only as they
    // arrive.
    std::vector<std::string> lines = AwaitRecord(record(), Has("rx AF 01 01"));
    EXPECT_EQ(Count(lines, "route on"), 1u);
    EXPECT_GE(Count(lines, "rx AD 00"), 2u);
}

TEST_F(TcpLink, SharedByAddressAndPort)
{
    Start();
    id_ = aLink_CreateTCPIP(kLoopback, port_);
    ASSERT_NE(id_, 0);
    int32_t second = aLink_CreateTCPIP(kLoopback, port_);
    EXPECT_EQ(second, id_);
    EXPECT_EQ(aLinkManager_GetUseCount(id_), 2);
    // Another port of the address is another module: no module listens
    // there, so there is no link, and the first one is not handed out.
    EXPECT_EQ(aLink_CreateTCPIP(kLoopback, static_cast<uint16_t>(port_ + 1)), 0);
    EXPECT_EQ(aLinkManager_GetUseCount(id_), 2);

    // Destroy decrements the use count and zeroes the caller's id; the link keeps running for the
    // remaining user.
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(aLinkManager_GetUseCount(id_), 1);
    EXPECT_EQ(aLink_GetStatus(id_), kLinkRunning);
    EXPECT_EQ(ReadSerial(id_), kSerial);

    // Destroys through a copy so that id_ still holds the number for the status and count queries;
    // an id with no record reports -1.
    int32_t last = id_;
    EXPECT_EQ(aLink_Destroy(&last), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id_), kLinkNoStream);
    EXPECT_EQ(aLinkManager_GetUseCount(id_), -1);
    // The module was told, and the connection closed.
    std::vector<std::string> lines = AwaitRecord(record(), Has("closed"));
    EXPECT_EQ(Count(lines, "route off"), 1u);
    // Already destroyed above, so TearDown must skip it.
    id_ = 0;
}

TEST_F(TcpLink, NoListenerNoLink)
{
    Start();
    uint16_t closedPort = port_;
    // Destroying the process stops the module, so nothing listens on the saved port.
    program_.reset();
    EXPECT_EQ(aLink_CreateTCPIP(kLoopback, closedPort), 0);
    // A failed create leaves no record under the loopback identifier.
    EXPECT_EQ(aLinkManager_LookupByIdentifier(kLoopback), nullptr);
}

TEST_F(TcpLink, StopWritesQueuedPacketsAndRouteOffLast)
{
    Start();
    id_ = aLink_CreateTCPIP(kLoopback, port_);
    ASSERT_NE(id_, 0);
    for (uint8_t i = 1; i <= 3; i++) {
        const uint8_t data[] = {23, i};
        aPacket* packet = aPacket_CreateWithData(kModuleAddress, sizeof data, data);
        EXPECT_EQ(aLink_PutPacket(id_, packet), aErrNone);
        aPacket_Destroy(&packet);
    }
    // aLink_Stop takes the manager's record rather than the id.
    EXPECT_EQ(aLink_Stop(aLinkManager_Record(id_)), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id_), kLinkStopped);

    std::vector<std::string> rx;
    for (const auto& line : AwaitRecord(record(), Has("rx AF 01 00")))
        if (line.compare(0, 3, "rx ") == 0)
            rx.push_back(line);
    // The last four received frames must be the three queued packets in order, then route-off, so
    // Stop sends the queue before routing off. The data {23, i} shows as "17 0i" because 23 is hex
    // 17.
    ASSERT_GE(rx.size(), 4u);
    EXPECT_EQ(rx[rx.size() - 4], "rx 02 02 17 01");
    EXPECT_EQ(rx[rx.size() - 3], "rx 02 02 17 02");
    EXPECT_EQ(rx[rx.size() - 2], "rx 02 02 17 03");
    EXPECT_EQ(rx.back(), "rx AF 01 00");

    // Stopping a stopped link sends nothing: the next route frame after a
    // restart is the route-on.
    EXPECT_EQ(aLink_Stop(aLinkManager_Record(id_)), aErrNone);
    EXPECT_EQ(aLink_Start(id_), aErrNone);
    EXPECT_EQ(ReadSerial(id_), kSerial);
    // Waits for a second route-on; the route frames must be exactly on, off, on.
    std::vector<std::string> lines = AwaitRecord(record(), Has("rx AF 01 01", 2));
    std::vector<std::string> routes;
    for (const auto& line : lines)
        if (line.compare(0, 9, "rx AF 01 ") == 0)
            routes.push_back(line);
    EXPECT_EQ(routes, (std::vector<std::string>{"rx AF 01 01", "rx AF 01 00", "rx AF 01 01"}));
}

TEST_F(TcpLink, AnswersTheModulesHeartbeats)
{
    Start({"--heartbeat", "20"});
    id_ = aLink_CreateTCPIP(kLoopback, port_);
    ASSERT_NE(id_, 0);
    // With a 20 heartbeat setting the module sends heartbeats; four correct answers are awaited
    // and no wrong ones allowed.
    std::vector<std::string> lines = AwaitRecord(record(), Has("heartbeat ok", 4));
    EXPECT_GE(Count(lines, "heartbeat ok"), 4u);
    EXPECT_EQ(Count(lines, "heartbeat wrong"), 0u);
    // None of them reached the user.
    EXPECT_EQ(aLink_GetPacket(id_), nullptr);
}

TEST_F(TcpLink, ResetRecreatesTheStreamOrLeavesTheLinkStopped)
{
    Start();
    id_ = aLink_CreateTCPIP(kLoopback, port_);
    ASSERT_NE(id_, 0);
    // A reset with the module still up opens a second connection, which the record shows as a
    // second "tcp open".
    EXPECT_EQ(aLink_Reset(id_), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id_), kLinkRunning);
    EXPECT_EQ(ReadSerial(id_), kSerial);
    EXPECT_EQ(Count(AwaitRecord(record(), Has("tcp open", 2)), "tcp open"), 2u);

    program_.reset();
    // With the module gone the reset fails and the link has no stream. Its record survives, so the
    // use count stays 1.
    EXPECT_NE(aLink_Reset(id_), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id_), kLinkNoStream);
    uint8_t option = 9;
    EXPECT_EQ(aLink_AwaitFirst(id_, IsSystemReply, &option, 5000), nullptr);
    EXPECT_EQ(aLinkManager_GetUseCount(id_), 1);
}

// Takes the module's serial-number replies and says so once.
bool TakeSerialReplies(const aPacket* packet, void* reference)
{
    uint8_t option = 9;
    if (!IsSystemReply(packet, &option))
        return false;
    // `reference` is the test's promise.
    auto* taken = static_cast<std::promise<void>*>(reference);
    // A second call on the same satisfied promise would throw std::future_error, so the promise is
    // replaced at once. Because the old shared state is already set, replacing it leaves the
    // waiting future ready.
    taken->set_value();
    *taken = std::promise<void>();
    // Returning true takes the packet, so it is not queued for aLink_GetPacket.
    return true;
}

TEST_F(TcpLink, ResetKeepsTheUserFilter)
{
    Start();
    id_ = aLink_CreateTCPIP(kLoopback, port_);
    ASSERT_NE(id_, 0);
    std::promise<void> taken;
    std::future<void> first = taken.get_future();
    // The filter is installed before the reset to show it survives the link being recreated.
    ASSERT_EQ(aLink_InstallUserPacketFilter(id_, TakeSerialReplies, &taken), aErrNone);
    ASSERT_EQ(aLink_Reset(id_), aErrNone);
    const uint8_t request[] = {3, 0x40 | 9, 0x20};
    aPacket* packet = aPacket_CreateWithData(kModuleAddress, sizeof request, request);
    ASSERT_EQ(aLink_PutPacket(id_, packet), aErrNone);
    aPacket_Destroy(&packet);
    EXPECT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(aLink_GetPacket(id_), nullptr) << "taken, not queued";
    // Removed while `taken`, a local the filter points to, is still alive.
    ASSERT_EQ(aLink_InstallUserPacketFilter(id_, nullptr, nullptr), aErrNone);
}

TEST(Link, AnIdThatNamesNoLinkFindsNothing)
{
    // Not an id any link holds in these tests. Most calls return aErrParam, but ForceRoute returns
    // aErrNotFound.
    int32_t unknown = 0x7FFFFFF0;
    EXPECT_EQ(aLink_GetStatus(unknown), kLinkNoStream);
    EXPECT_EQ(aLink_GetStatus(0), kLinkNoStream);
    EXPECT_EQ(aLink_Start(unknown), aErrParam);
    EXPECT_EQ(aLink_Sync(unknown), aErrParam);
    EXPECT_EQ(aLink_ForceRoute(unknown, true), aErrNotFound);
    EXPECT_EQ(aLink_Reset(unknown), aErrParam);
    EXPECT_EQ(aLink_Stop(nullptr), aErrParam);
    EXPECT_EQ(aLink_InstallUserPacketFilter(unknown, nullptr, nullptr), aErrParam);
    EXPECT_EQ(aLink_GetPacket(unknown), nullptr);
    EXPECT_EQ(aLink_AwaitPacket(unknown, 10), nullptr);
    EXPECT_EQ(aLink_DrainPackets(unknown, aLink_AcceptAll, nullptr), 0u);
    const uint8_t none[1] = {0};
    aPacket* packet = aPacket_CreateWithData(kModuleAddress, 0, none);
    EXPECT_EQ(aLink_PutPacket(unknown, packet), aErrParam);
    aPacket_Destroy(&packet);
    uint8_t direction;
    uint32_t length = 0;
    EXPECT_EQ(aLink_PacketDebug_Enable(unknown), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Read(unknown, &direction, &length, nullptr), aErrParam);
    int32_t holder = unknown;
    // Destroy fails on an unknown id yet still zeroes the holder.
    EXPECT_EQ(aLink_Destroy(&holder), aErrParam);
    EXPECT_EQ(holder, 0);
    EXPECT_EQ(aLink_CreateClient(kLoopback, 9000, unknown), 0);
}

// A pseudo-terminal standing in for a serial line; the test keeps the master.
class SerialLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[256];
        // path_ names the slave side, which the link opens as its serial line.
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        path_ = name;
    }
    void TearDown() override
    {
        close(slave_);
        close(master_);
    }

    int master_ = -1;
    int slave_ = -1;   // held open so the line keeps its settings to be read
    std::string path_;
};

TEST_F(SerialLink, AcceptsOnlyTheListedRates)
{
    const struct {
        uint32_t rate;
        // B0 marks a rate the link must refuse. Only 2400, 4800, 9600, 115200 and 230400 are
        // accepted.
        speed_t speed;   // B0: refused
    } cases[] = {
        {2400, B2400}, {4800, B4800}, {9600, B9600}, {115200, B115200}, {230400, B230400},
        {1200, B0}, {0, B0}, {115201, B0}, {460800, B0},
    };
    const uint32_t serial = 0x5E51A100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        // Every accepted link is destroyed before the next case, so each create opens the line
        // afresh instead of being handed the shared link.
        int32_t id = aLink_CreateSerial(serial, path_.c_str(), c.rate);
        if (c.speed == B0) {
            EXPECT_EQ(id, 0);
            EXPECT_EQ(aLinkManager_LookupByIdentifier(serial), nullptr);
            continue;
        }
        ASSERT_NE(id, 0);
        EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
        struct termios line;
        // The link's line settings are read back through the test's own descriptor for the same
        // terminal.
        ASSERT_EQ(tcgetattr(slave_, &line), 0);
        EXPECT_EQ(cfgetospeed(&line), c.speed);
        EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    }
    EXPECT_EQ(aLink_CreateSerial(serial, "/nonexistent/tty", 9600), 0);
    EXPECT_EQ(aLinkManager_LookupByIdentifier(serial), nullptr);
}

TEST_F(SerialLink, SharedBySerialNumberAndResetReopensTheLine)
{
    const uint32_t serial = 0x5E51A200;
    int32_t id = aLink_CreateSerial(serial, path_.c_str(), 115200);
    ASSERT_NE(id, 0);
    // Sharing goes by serial number: a second create with another path and rate returns the first
    // link and does not touch the line.
    int32_t second = aLink_CreateSerial(serial, "/dev/null", 9600);
    EXPECT_EQ(second, id);
    EXPECT_EQ(aLinkManager_GetUseCount(id), 2);
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);

    EXPECT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
    // Frames still flow both ways on the reopened line.
    const uint8_t frame[] = {0x04, 0x01, 0x2A};
    // Bytes written on the master reach the reopened link as a packet with address 0x04 and first
    // data byte 0x2A.
    ASSERT_EQ(write(master_, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
    aPacket* packet = aLink_AwaitPacket(id, 5000);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->address, 0x04);
    EXPECT_EQ(packet->data[0], 0x2A);
    aPacket_Destroy(&packet);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// The library's USB code with the virtual USB bus in front of libusb.
class UsbLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The library finds the virtual bus and its device nodes through these variables. The
        // module runs with TCP off and USB on, so only the USB path is used.
        setenv(usbbus::kDirEnv, bus_.path().c_str(), 1);
        setenv(LUMASTRIX_NODE_DIR_ENV, nodes_.path().c_str(), 1);
        program_.reset(new VModuleProcess({"--serial", "40F5849A", "--heartbeat", "0", "--tcp", "off", "--usb", "on",
                                           "--usb-bus", bus_.path(), "--record", bus_.file("record")}));
    }
    void TearDown() override
    {
        // The module is stopped before the variables are removed.
        program_.reset();
        unsetenv(usbbus::kDirEnv);
        unsetenv(LUMASTRIX_NODE_DIR_ENV);
    }

    TempDir bus_;
    TempDir nodes_;
    std::unique_ptr<VModuleProcess> program_;
};

TEST_F(UsbLink, SameModuleTwiceSharesOneLink)
{
    // A USB link is found by the module's serial number alone.
    int32_t id = aLink_CreateUSB(kSerial);
    ASSERT_NE(id, 0);
    EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
    int32_t second = aLink_CreateUSB(kSerial);
    EXPECT_EQ(second, id);
    EXPECT_EQ(aLinkManager_GetUseCount(id), 2);
    EXPECT_EQ(ReadSerial(id), kSerial);

    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), kLinkRunning);
    EXPECT_EQ(ReadSerial(id), kSerial);
    int32_t last = id;
    EXPECT_EQ(aLink_Destroy(&last), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), kLinkNoStream);
    std::vector<std::string> lines = AwaitRecord(bus_.file("record"), Has("rx AF 01 00"));
    // The second create shared the link instead of opening the device again, so the record shows a
    // single "usb open".
    EXPECT_EQ(Count(lines, "usb open"), 1u);
}

TEST_F(UsbLink, UnknownSerialNumberNoLink)
{
    // No module on the bus has this serial number, so there is no link and no record.
    EXPECT_EQ(aLink_CreateUSB(0x12345678), 0);
    EXPECT_EQ(aLinkManager_LookupByIdentifier(0x12345678), nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    // Runs before InitGoogleTest removes its own flags from argv, so it sees the full command
    // line.
    testsupport::ReexecWithUsbBus(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
