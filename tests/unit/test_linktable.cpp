// quorvel-test: threaded
// The link table under threads: creations of one target at the same moment
// end up sharing one link, a link destroyed while another thread waits on it
// ends that wait without harm, and of two link servers asked for one module
// at once only one is made.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ScriptedModule.h"
#include "UsbBus.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "testsupport.h"
#include "usbbus_control.h"

using testsupport::ModuleFrame;
using testsupport::ScriptedModule;

namespace {

typedef std::chrono::steady_clock Clock;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
// Number of threads AllAtOnce starts; the first test also expects the shared link's use count to
// reach exactly this many.
const int kThreads = 6;

// Runs body on kThreads threads released together.
template <typename Body>
void AllAtOnce(Body body)
{
    // Each thread blocks on go until released is set, so all of them enter body as close together
    // as the scheduler allows.
    std::mutex lock;
    std::condition_variable go;
    bool released = false;
    std::vector<std::thread> threads;
    // The lambda copies i because the loop variable changes; everything else is captured by
    // reference, which holds only because every thread is joined before AllAtOnce returns.
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> hold(lock);
                // The predicate form of wait also covers a thread that reaches this point only
                // after notify_all has already fired.
                go.wait(hold, [&] { return released; });
            }
            body(i);
        });
    {
        // Setting released under the same mutex means no thread can test the predicate and then
        // miss the wakeup.
        std::lock_guard<std::mutex> hold(lock);
        released = true;
    }
    go.notify_all();
    for (std::thread& t : threads)
        t.join();
}

TEST(LinkTable, CreationsOfOneTargetAtOnceShareOneLink)
{
    ScriptedModule module(6);
    std::vector<int32_t> ids(kThreads, 0);
    // Each thread writes only its own slot of ids, so the vector needs no lock.
    AllAtOnce([&](int i) { ids[i] = aLink_CreateTCPIP(kLoopback, static_cast<uint16_t>(module.port())); });
    ASSERT_NE(ids[0], 0);
    // A set of one element means every concurrent creation returned the same link id.
    EXPECT_EQ(std::set<int32_t>(ids.begin(), ids.end()).size(), 1u);
    EXPECT_EQ(aLinkManager_GetUseCount(ids[0]), kThreads);
    int32_t id = ids[0];
    // Each creation added one use, so each slot is destroyed once; after the last release the id
    // is unknown and the use count reads -1.
    for (int32_t& holder : ids)
        EXPECT_EQ(aLink_Destroy(&holder), aErrNone);
    EXPECT_EQ(aLinkManager_GetUseCount(id), -1);
}

// A predicate that never matches, so aLink_AwaitFirst can return only when its wait times out or
// the link goes away.
bool Nothing(const aPacket*, void*)
{
    return false;
}

TEST(LinkTable, ALinkDestroyedWhileOthersWaitOnItEndsTheirWaits)
{
    ScriptedModule module(6);
    int32_t id = aLink_CreateTCPIP(kLoopback, static_cast<uint16_t>(module.port()));
    ASSERT_NE(id, 0);
    std::atomic<int> ended{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++)
        waiters.emplace_back([&] {
            // The test allows under three seconds from the destroy, so these waits have to end
            // through the destroy rather than through the 10000 timeout.
            aPacket* none = aLink_AwaitFirst(id, Nothing, nullptr, 10000);
            aPacket_Destroy(&none);
            ended++;
        });
    // Until every waiter holds the link (the table and this look-up hold it too).
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // The waiters are counted through the shared pointer's use count: 2 for the table and this
    // temporary, plus 3 waiters. The five-second deadline stops a slow start from hanging the
    // test.
    while (aLinkManager_LookupByID(id).use_count() < 2 + 3 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto before = Clock::now();
    int32_t holder = id;
    EXPECT_EQ(aLink_Destroy(&holder), aErrNone);
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(ended.load(), 3);
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(3));
    const uint8_t none[1] = {0};
    aPacket* packet = aPacket_CreateWithData(6, 0, none);
    EXPECT_EQ(aLink_PutPacket(id, packet), aErrParam) << "a stale id finds nothing";
    aPacket_Destroy(&packet);
}

TEST(LinkTable, OfTwoServersAskedForOneModuleAtOnceOnlyOneIsMade)
{
    ASSERT_TRUE(testsupport::UsbBusLoaded());
    testsupport::TempDir bus;
    // The virtual USB bus lives in a fresh temporary directory, so only this test's module is on
    // it.
    setenv(usbbus::kDirEnv, bus.path().c_str(), 1);
    // The module is on that bus under serial 0x40F5849A, the same serial both threads pass to
    // aLink_CreateServer.
    ScriptedModule module(6, {bus.path(), 0x40F5849A, 13});
    // A 5-byte request whose third byte is 3 gets one frame from address 6 carrying {3, 8, 0, 13};
    // every other request gets no reply.
    module.OnRequest([](const testsupport::FrameBytes& request) {
        return request.size() == 5 && request[2] == 3 ? std::vector<testsupport::FrameBytes>{ModuleFrame(6, {3, 8, 0, 13})}
                                                      : std::vector<testsupport::FrameBytes>();
    });
    // This is the same release pattern as AllAtOnce, written out for two threads because AllAtOnce
    // always starts kThreads.
    std::vector<int32_t> ids(2, 0);
    std::mutex lock;
    std::condition_variable go;
    bool released = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> hold(lock);
                go.wait(hold, [&] { return released; });
            }
            uint16_t port = 0;
            uint32_t interfaceAddress = 0;
            ids[i] = aLink_CreateServer(0x40F5849A, &port, &interfaceAddress, true);
        });
    {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
    }
    go.notify_all();
    for (std::thread& t : threads)
        t.join();
    // EXPECT_NE on two booleans acts as an exclusive or: exactly one of the two calls must have
    // returned id 0.
    EXPECT_NE(ids[0] == 0, ids[1] == 0) << ids[0] << " " << ids[1];
    for (int32_t& id : ids)
        if (id)
            aLink_Destroy(&id);
    // The variable is cleared so later tests do not find this test's bus directory.
    unsetenv(usbbus::kDirEnv);
}

}  // namespace

int main(int argc, char** argv)
{
    testsupport::ReexecWithUsbBus(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
