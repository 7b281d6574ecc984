// quorvel-test: threaded
// A link to a module on the virtual USB bus (sim/usbbus), preloaded in front
// of libusb: the link is in step as soon as the module answers its address
// queries, a caller awaiting a reply reads it itself while the in-pipe
// sleeps, a module that goes away ends a wait for its reply, and a close
// cancels the read under way instead of waiting it out.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Elapsed.h"
#include "UsbBus.h"
#include "VModuleProcess.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "lxusb_identity.h"
#include "testsupport.h"
#include "usbbus_control.h"

using testsupport::TempDir;
using testsupport::UsbBusDevice;

namespace {

const uint32_t kSerial = 0x40F5849A;
const char* const kSerialText = "40F5849A";
const std::string kRouteOn("\xAF\x01\x01", 3);
const std::string kRouteOff("\xAF\x01\x00", 3);

std::string Repeated(const std::string& frame, int times)
{
    std::string bytes;
    for (int i = 0; i < times; ++i)
        bytes += frame;
    return bytes;
}

const std::string kBurst = Repeated(std::string("\xAD\x00", 2), aLINK_SYNC_QUERIES);
const std::string kAnswers = Repeated(std::string("\x06\x00", 2), aLINK_SYNC_QUERIES);

// The position of the first log line that begins with prefix; the log's size when none does.
size_t FirstLine(const std::vector<std::string>& log, const std::string& prefix)
{
    return static_cast<size_t>(std::find_if(log.begin(), log.end(),
                                            [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) -
                               log.begin());
}


bool SystemReply(const aPacket* packet, void*)
{
    return packet->length > 0 && packet->data[0] == 3;
}

class UsbLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::UsbBusLoaded());
        setenv(usbbus::kDirEnv, bus_.path().c_str(), 1);
        setenv(LUMASTRIX_NODE_DIR_ENV, bus_.path().c_str(), 1);
    }
    void TearDown() override
    {
        if (id_)
            aLink_Destroy(&id_);
        unsetenv(usbbus::kDirEnv);
        unsetenv(LUMASTRIX_NODE_DIR_ENV);
    }

    // Opens the link to a device this test serves: answers the link's
    // address queries as module 6 once they came.
    void Open(UsbBusDevice& device)
    {
        device.Configure(std::string("product = 0x000D\nserial = ") + kSerialText + "\nlog = yes\n");
        std::thread opener([this] { id_ = aLink_CreateUSB(kSerial); });
        std::string sent = device.Received(kRouteOn.size() + kBurst.size());
        device.Send(kAnswers);
        opener.join();
        ASSERT_EQ(sent.substr(0, kRouteOn.size() + kBurst.size()), kRouteOn + kBurst)
            << "routing on, then the burst of address queries";
        ASSERT_NE(id_, 0);
    }

    TempDir bus_;
    int32_t id_ = 0;
};

// The handshake starts as soon as the link asks for it, its queries go out
// as one transfer, and the link is in step once the module answered: no read
// had to find nothing first. The answers the handshake did not need are
// taken as they come and none is left for a caller.
TEST_F(UsbLink, IsInStepAsSoonAsTheModuleAnswersAndKeepsNoneOfTheAnswers)
{
    UsbBusDevice device(bus_.path(), "m");
    Open(device);
    EXPECT_EQ(aLink_GetStatus(id_), kLinkRunning);
    EXPECT_EQ(aLink_GetPacket(id_), nullptr);
    std::vector<std::string> log = device.Log();
    size_t burst = FirstLine(log, "out 0x01 12 ok 12");
    ASSERT_LT(burst, log.size()) << "the burst goes out in one piece";
    EXPECT_LT(burst, FirstLine(log, "in 0x81 800 timeout")) << "before any read timed out";
}

// Closing the link ends the read under way at once: the stand-in's log shows
// it cancelled, not timed out, and the module still got the route-off frame.
TEST_F(UsbLink, ACloseCancelsThePendingReadInsteadOfWaitingItOut)
{
    UsbBusDevice device(bus_.path(), "m");
    Open(device);
    ASSERT_EQ(aLink_Destroy(&id_), aErrNone);
    std::vector<std::string> log = device.Log();
    std::vector<std::string> reads;
    for (const std::string& line : log)
        if (line.rfind("in ", 0) == 0)
            reads.push_back(line);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back(), "in 0x81 800 cancelled 0");
    std::string sent = device.Received(kRouteOn.size() * 3 + kBurst.size());
    EXPECT_EQ(sent.substr(sent.size() - kRouteOff.size()), kRouteOff);
}

// A wait for a reply that the module never sends ends when the module goes
// away (its link fails), long before the wait's own time would.
TEST_F(UsbLink, AModuleThatGoesAwayEndsAWaitForItsReply)
{
    UsbBusDevice device(bus_.path(), "m");
    Open(device);
    uint32_t losses = aLink_GetConnectionLosses(id_);
    auto start = std::chrono::steady_clock::now();
    aPacket* reply = reinterpret_cast<aPacket*>(1);
    std::thread waiter([&] { reply = aLink_AwaitFirstUnlessLost(id_, SystemReply, nullptr, 60000, losses); });
    device.Disconnect();
    waiter.join();
    EXPECT_EQ(reply, nullptr);
    EXPECT_NE(aLink_GetStatus(id_), kLinkRunning);
    // A generous bound: only a wait that sat out its time would pass it.
    EXPECT_LT(testsupport::MillisecondsSince(start), 30000);
}

// A caller awaiting its reply takes it from the bus itself: one exchange
// puts only the caller to sleep, not also the in-pipe that would otherwise
// read the reply and wake the caller.
TEST_F(UsbLink, AnExchangeWakesOnlyTheCaller)
{
    testsupport::VModuleProcess module({"--usb-bus", bus_.path(), "--serial", kSerialText, "--address", "6",
                                        "--tcp", "off", "--usb", "on", "--heartbeat", "0"});
    id_ = aLink_CreateUSB(kSerial);
    ASSERT_NE(id_, 0);
    const uint8_t request[] = {3, 0x49, 0x20};   // the system entity's serial number
    aPacket* get = aPacket_CreateWithData(6, sizeof request, request);
    ASSERT_NE(get, nullptr);
    const int exchanges = 300;
    // The first exchanges close the in-pipe's gate; counted from there.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(aLink_PutPacket(id_, get), aErrNone);
        aPacket* reply = aLink_AwaitFirst(id_, SystemReply, nullptr, 5000);
        ASSERT_NE(reply, nullptr);
        aPacket_Destroy(&reply);
    }
    long before = testsupport::SleepsOfAllThreads();
    for (int i = 0; i < exchanges; ++i) {
        ASSERT_EQ(aLink_PutPacket(id_, get), aErrNone);
        aPacket* reply = aLink_AwaitFirst(id_, SystemReply, nullptr, 5000);
        ASSERT_NE(reply, nullptr) << "exchange " << i;
        aPacket_Destroy(&reply);
    }
    long sleeps = testsupport::SleepsOfAllThreads() - before;
    aPacket_Destroy(&get);
    // One per exchange for the caller, and now and then the in-pipe looking
    // whether callers paused; two per exchange when the in-pipe reads.
    EXPECT_LT(sleeps, exchanges * 3 / 2) << sleeps << " sleeps for " << exchanges << " exchanges";
}

}  // namespace

int main(int argc, char** argv)
{
    testsupport::ReexecWithUsbBus(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
