// quorvel-test: threaded
// Stream subscriptions against the virtual module program, over TCP and over
// the virtual USB bus: every kind of stream packet decoded into the value
// cache, wildcard subscriptions, callbacks in order on the Link's callback
// thread, a slow callback that does not hold up the link's reader, what
// unsubscribing and a failed subscription leave, and a link reset that keeps
// the subscriptions alive.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Entity.h"
#include "Link.h"
#include "RecordWait.h"
#include "SystemClass.h"
#include "VModuleConnection.h"
#include "aLink.h"

using namespace Veltrane::Lumastrix;
using testsupport::Transport;
using testsupport::VModuleConnection;

namespace {

const uint8_t kModule = VModuleConnection::kAddress;
const uint8_t kCommand = 12;
const uint8_t kAny = aLINK_STREAM_ANY;

struct Delivered {
    Link::STREAM_PACKET kind;
    uint8_t command;
    uint8_t option;
    uint8_t index;
    aErr sample;
    uint32_t value;
    uint8_t subindex;
    uint64_t timestamp;
    std::thread::id thread;
};

// What the callbacks were handed; the first callback can be held at a gate.
class Collector {
public:
    StreamCallback callback()
    {
        return [this](const aPacket* packet, void* reference) {
            Delivered d = {};
            Link::getStreamPacketType(packet, &d.kind);
            d.command = packet->data[0];
            d.option = packet->data[1];
            d.index = packet->data[2] & 0x1F;
            d.sample = Link::getStreamSample(packet, &d.timestamp, &d.value, &d.subindex);
            d.thread = std::this_thread::get_id();
            std::unique_lock<std::mutex> hold(lock_);
            EXPECT_EQ(reference, this);
            delivered_.push_back(d);
            changed_.notify_all();
            if (holdFirst_ && delivered_.size() == 1)
                changed_.wait(hold, [this] { return released_; });
            return aErrNone;
        };
    }
    void holdFirst() { holdFirst_ = true; }
    void release()
    {
        std::lock_guard<std::mutex> hold(lock_);
        released_ = true;
        changed_.notify_all();
    }
    bool awaitCount(size_t count, int seconds = 10)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(seconds), [&] { return delivered_.size() >= count; });
    }
    size_t count()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return delivered_.size();
    }
    std::vector<Delivered> delivered()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return delivered_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Delivered> delivered_;
    bool holdFirst_ = false;
    bool released_ = false;
};

aErr Subscribe(Link& link, uint8_t option, uint8_t index, Collector& collector)
{
    return link.registerStreamCallback(kModule, kCommand, option, index, true, collector.callback(), &collector);
}

aErr Unsubscribe(Link& link, uint8_t option, uint8_t index)
{
    return link.registerStreamCallback(kModule, kCommand, option, index, false, StreamCallback(), nullptr);
}

// One exchange with the module's system entity: proves the link's reader runs.
aErr ReadSerial(Module& module)
{
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    aErr err = system.getSerialNumber(&serial);
    return err == aErrNone && serial != VModuleConnection::kSerial ? aErrUnknown : err;
}

class Streams : public testsupport::OverEachTransport {};

INSTANTIATE_TEST_SUITE_P(Transports, Streams, testsupport::EachTransport(), testsupport::TransportTestName);

// ---------------------------------------------------------------------------

TEST_P(Streams, EveryKindIsDecodedIntoTheCacheAndItsCallbacks)
{
    // Five samples of each kind, option = kind; subindexed kinds cycle three
    // subindexes; the byte string (option 4) is two samples of 50 bytes.
    Collector collector;
    VModuleConnection c(GetParam(), {"--stream", "byte:12,1,0,2,5", "--stream", "short:12,2,0,2,5",
                                     "--stream", "int:12,3,0,2,5", "--stream", "bytes:12,4,0,2,2,50",
                                     "--stream", "sub-byte:12,5,0,2,5,3", "--stream", "sub-short:12,6,0,2,5,3",
                                     "--stream", "sub-int:12,7,0,2,5,3"});
    ASSERT_EQ(c.connected(), aErrNone);
    for (uint8_t option = 1; option <= 7; option++)
        ASSERT_EQ(Subscribe(c.link(), option, 0, collector), aErrNone) << int(option);
    const size_t total = 6 * 5 + 2 * 3;
    ASSERT_TRUE(collector.awaitCount(total));

    std::map<uint8_t, std::vector<Delivered>> byOption;
    for (const Delivered& d : collector.delivered())
        byOption[d.option].push_back(d);
    for (uint8_t option = 1; option <= 7; option++) {
        const auto& got = byOption[option];
        if (option == 4) {
            ASSERT_EQ(got.size(), 6u);
            for (const Delivered& d : got) {
                EXPECT_EQ(d.kind, Link::STREAM_PACKET_BYTES);
                EXPECT_EQ(d.sample, aErrSize);
            }
            continue;
        }
        ASSERT_EQ(got.size(), 5u) << int(option);
        for (size_t n = 1; n <= got.size(); n++) {
            const Delivered& d = got[n - 1];
            EXPECT_EQ(d.kind, static_cast<Link::STREAM_PACKET>(option)) << int(option);
            EXPECT_EQ(d.sample, aErrNone) << int(option);
            EXPECT_EQ(d.value, n) << int(option);
            EXPECT_EQ(d.subindex, option >= 5 ? (n - 1) % 3 : 0) << int(option);
            if (n > 1) {
                EXPECT_GT(d.timestamp, got[n - 2].timestamp) << int(option);
            }
        }
    }

    // The last value of each stream (for subindexed kinds: of each subindex),
    // fresh once, then stale.
    struct Cached {
        uint8_t option, subindex;
        uint32_t value;
    } cached[] = {{1, 0, 5}, {2, 0, 5}, {3, 0, 5}, {5, 0, 4}, {5, 1, 5}, {5, 2, 3},
                  {6, 0, 4}, {6, 1, 5}, {6, 2, 3}, {7, 0, 4}, {7, 1, 5}, {7, 2, 3}};
    for (const Cached& e : cached) {
        uint32_t value = 0;
        EXPECT_EQ(c.link().getStreamValue(kModule, kCommand, e.option, 0, e.subindex, &value), aErrNone)
            << int(e.option) << "/" << int(e.subindex);
        EXPECT_EQ(value, e.value) << int(e.option) << "/" << int(e.subindex);
        EXPECT_EQ(c.link().getStreamValue(kModule, kCommand, e.option, 0, e.subindex, &value), aErrStreamStale);
        EXPECT_EQ(value, e.value);
    }
    uint32_t untouched = 77;
    EXPECT_EQ(c.link().getStreamValue(kModule, kCommand, 4, 0, 0, &untouched), aErrNotFound) << "byte strings";
    EXPECT_EQ(untouched, 77u);

    // An entity's get is answered from the cache, without asking the module.
    EntityClass entity;
    entity.init(&c.module(), kCommand, 0);
    uint16_t shortValue = 0;
    EXPECT_EQ(entity.getUEI16(2, &shortValue), aErrStreamStale);
    EXPECT_EQ(shortValue, 5);
    uint32_t subValue = 0;
    EXPECT_EQ(entity.getUEI32(7, 2, &subValue), aErrStreamStale);
    EXPECT_EQ(subValue, 3u);
    std::map<uint64_t, uint32_t> status;
    ASSERT_EQ(entity.getStreamStatus(&status), aErrNone);
    EXPECT_EQ(status.size(), 12u);
    EXPECT_EQ(status[Link::createStreamKey(kModule, kCommand, 6, 0, 2)], 3u);
    StreamCounts counts = c.link().getStreamCounts();
    EXPECT_EQ(counts.packets, total);
    EXPECT_EQ(counts.callbacksDropped, 0u);
}

TEST_P(Streams, CallbacksComeInOrderOnTheCallbackThread)
{
    Collector collector;
    VModuleConnection c(GetParam(), {"--stream", "int:12,1,0,1,300"});
    ASSERT_EQ(c.connected(), aErrNone);
    ASSERT_EQ(Subscribe(c.link(), 1, 0, collector), aErrNone);
    ASSERT_TRUE(collector.awaitCount(300));
    std::vector<Delivered> got = collector.delivered();
    ASSERT_EQ(got.size(), 300u);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].value, i + 1);
        EXPECT_EQ(got[i].thread, got[0].thread);
    }
    EXPECT_NE(got[0].thread, std::this_thread::get_id());
    EXPECT_EQ(c.link().getStreamCounts().callbacksDropped, 0u);
}

TEST_P(Streams, ASlowCallbackNeitherHoldsUpTheReaderNorBlocksAnything)
{
    Collector collector;
    VModuleConnection c(GetParam(), {"--stream", "int:12,1,0,1"});
    ASSERT_EQ(c.connected(), aErrNone);
    collector.holdFirst();
    ASSERT_EQ(Subscribe(c.link(), 1, 0, collector), aErrNone);
    ASSERT_TRUE(collector.awaitCount(1));

    // The first callback is held. The reader goes on taking stream packets
    // (the cache moves) and replies (exchanges succeed) until the queue is
    // full and callbacks are dropped; each round awaits one reply.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (c.link().getStreamCounts().callbacksDropped < 10 && std::chrono::steady_clock::now() < deadline)
        ASSERT_EQ(ReadSerial(c.module()), aErrNone);
    StreamCounts counts = c.link().getStreamCounts();
    EXPECT_GE(counts.callbacksDropped, 10u);
    EXPECT_EQ(counts.callbacksQueued, static_cast<uint64_t>(aLINK_STREAM_QUEUE_CAPACITY)) << "1 running, 499 waiting";
    EXPECT_EQ(counts.callbacksRun, 0u);
    // Sample n has the value n: the cache holds the latest one the reader took.
    uint32_t last = 0;
    EXPECT_EQ(c.link().getStreamValue(kModule, kCommand, 1, 0, 0, &last), aErrNone);
    EXPECT_GE(last, counts.callbacksQueued + counts.callbacksDropped);

    // Let go, the waiting callbacks run in order and new ones follow.
    collector.release();
    ASSERT_TRUE(collector.awaitCount(aLINK_STREAM_QUEUE_CAPACITY + 20));
    std::vector<Delivered> got = collector.delivered();
    for (size_t i = 1; i < aLINK_STREAM_QUEUE_CAPACITY; i++)
        EXPECT_EQ(got[i].value, got[i - 1].value + 1) << i;
    EXPECT_GT(got[aLINK_STREAM_QUEUE_CAPACITY].value, got[aLINK_STREAM_QUEUE_CAPACITY - 1].value + 1)
        << "what did not fit was dropped";
    EXPECT_EQ(Unsubscribe(c.link(), 1, 0), aErrNone);
}

TEST_P(Streams, AResetKeepsTheSubscriptionsAlive)
{
    Collector collector;
    VModuleConnection c(GetParam(), {"--stream", "int:12,1,0,2"});
    ASSERT_EQ(c.connected(), aErrNone);
    ASSERT_EQ(Subscribe(c.link(), 1, 0, collector), aErrNone);
    ASSERT_TRUE(collector.awaitCount(5));
    ASSERT_EQ(c.link().reset(), aErrNone);
    ASSERT_EQ(c.link().getStatus(), kLinkRunning);
    // The module streams on its new connection; the filter still catches it.
    size_t before = collector.count();
    EXPECT_TRUE(collector.awaitCount(before + 10));
    EXPECT_EQ(ReadSerial(c.module()), aErrNone);
}

// ---------------------------------------------------------------------------
// TCP only: what the subscription table does does not depend on the transport.

TEST(StreamSubscriptions, AWildcardMakesAnEntryPerStreamAndCallsBackForEach)
{
    Collector collector;
    VModuleConnection c(Transport::Tcp, {"--stream", "int:12,1,0,2", "--stream", "short:12,2,0,2", "--stream",
                                         "int:12,3,1,2", "--stream", "int:13,1,0,2"});
    ASSERT_EQ(c.connected(), aErrNone);
    ASSERT_EQ(Subscribe(c.link(), kAny, 0, collector), aErrNone);
    ASSERT_TRUE(collector.awaitCount(20));
    size_t perOption[3] = {};
    for (const Delivered& d : collector.delivered()) {
        EXPECT_EQ(d.command, kCommand);
        EXPECT_EQ(d.index, 0);
        ASSERT_TRUE(d.option == 1 || d.option == 2) << int(d.option);
        perOption[d.option]++;
    }
    EXPECT_GT(perOption[1], 0u);
    EXPECT_GT(perOption[2], 0u);
    uint64_t wildcard = Link::createStreamKey(kModule, kCommand, kAny, 0, kAny);
    uint64_t option1 = Link::createStreamKey(kModule, kCommand, 1, 0, 0);
    uint64_t option2 = Link::createStreamKey(kModule, kCommand, 2, 0, 0);
    EXPECT_EQ(c.link().filterActiveStreamKeys(kModule, kCommand, kAny, kAny, kAny, true),
              (std::vector<uint64_t>{option1, option2, wildcard}));
    EXPECT_EQ(c.link().filterActiveStreamKeys(kModule, kAny, 2, kAny, kAny, true), (std::vector<uint64_t>{option2}));
    std::map<uint64_t, uint32_t> status = {{1, 1}};
    ASSERT_EQ(c.link().getStreamStatus(kModule, kAny, kAny, kAny, kAny, &status), aErrNone);
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status.begin()->first, option1);
    EXPECT_EQ(status.rbegin()->first, option2);
    EXPECT_EQ(c.link().getStreamStatus(kModule, kAny, kAny, kAny, kAny, nullptr), aErrParam);

    // An exact subscription to option 1 beside it is called back too.
    Collector exact;
    ASSERT_EQ(Subscribe(c.link(), 1, 0, exact), aErrNone);
    ASSERT_TRUE(exact.awaitCount(5));
    for (const Delivered& d : exact.delivered())
        EXPECT_EQ(d.option, 1);

    // Unsubscribing the wildcard forgets every entry under it, the exact
    // subscription among them.
    EXPECT_EQ(Unsubscribe(c.link(), kAny, 0), aErrNone);
    EXPECT_TRUE(c.link().filterActiveStreamKeys(kModule, kAny, kAny, kAny, kAny, true).empty());
}

TEST(StreamSubscriptions, TheLastUnsubscribeStopsDeliveryAndLetsStreamPacketsThrough)
{
    Collector collector;
    VModuleConnection c(Transport::Tcp, {"--stream", "int:12,1,0,2", "--stream", "int:12,2,0,2"});
    ASSERT_EQ(c.connected(), aErrNone);
    ASSERT_EQ(Subscribe(c.link(), 1, 0, collector), aErrNone);
    ASSERT_TRUE(collector.awaitCount(3));
    uint8_t streaming = 9;
    EXPECT_EQ(c.link().isLinkStreaming(kModule, &streaming), aErrNone);
    EXPECT_EQ(streaming, 1);

    // Another host subscribes to option 2 on its own connection; the module
    // streams it on every connection, and while subscribed the Link's filter
    // keeps it out of the inbound queue.
    testsupport::FrameSocket other(c.program().port());
    other.Send({kModule, 7, 93, 0x81, 0x20, kModule, kCommand, 2, 0});
    // Option 1 is already streaming on every connection, so its samples may
    // come before the reply.
    std::vector<uint8_t> reply;
    do
        reply = other.ReadFrame();
    while (reply.size() > 2 && reply[2] == kCommand);
    ASSERT_EQ(reply, (std::vector<uint8_t>{kModule, 3, 93, 0xC1, 0x00}));
    const uint8_t match[] = {kCommand, 2};
    uint8_t length = sizeof match;
    uint8_t data[aPACKET_MAX_DATA];
    EXPECT_EQ(c.link().receivePacket(kModule, match, &length, data), aErrTimeout);

    ASSERT_EQ(Unsubscribe(c.link(), 1, 0), aErrNone);
    EXPECT_TRUE(testsupport::AwaitRecordEvent(c.record(), "40F5849A", "stream off 040C0100"));
    size_t after = collector.count();
    // Without a subscription the filter is gone: option 2 arrives as a packet.
    length = sizeof match;
    ASSERT_EQ(c.link().receivePacket(kModule, match, &length, data), aErrNone);
    EXPECT_EQ(length, 17);
    EXPECT_EQ(data[2], 0x40);
    EXPECT_EQ(collector.count(), after) << "no callback after the unsubscribe";
    uint32_t value = 0;
    EXPECT_EQ(c.link().getStreamValue(kModule, kCommand, 1, 0, 0, &value), aErrNotFound);

    // A new subscription starts delivery again.
    Collector again;
    ASSERT_EQ(Subscribe(c.link(), 1, 0, again), aErrNone);
    EXPECT_TRUE(again.awaitCount(3));
    EXPECT_EQ(Unsubscribe(c.link(), 1, 0), aErrNone);   // before the collector goes
}

TEST(StreamSubscriptions, ARefusedOrUnansweredSubscriptionLeavesNothingBehind)
{
    Collector collector;
    struct Case {
        const char* what;
        const char* fault;
        uint8_t module, command;
        aErr result;
    } cases[] = {
        {"odd module address", "", 5, kCommand, aErrParam},
        {"module 0xFF", "", 0xFF, kCommand, aErrParam},
        {"nothing to stream: the module refuses", "", kModule, 40, aErrNotFound},
        {"no reply", "drop-reply:93,0x81", kModule, kCommand, aErrTimeout},
    };
    std::unique_ptr<VModuleConnection> c;
    for (const Case& k : cases) {
        std::vector<std::string> options = {"--stream", "int:12,1,0,2"};
        if (*k.fault)
            options.insert(options.end(), {"--fault", k.fault});
        c.reset();   // TCP links to 127.0.0.1 are shared whatever the port
        c = std::make_unique<VModuleConnection>(Transport::Tcp, options);
        ASSERT_EQ(c->connected(), aErrNone);
        EXPECT_EQ(c->link().registerStreamCallback(k.module, k.command, 1, 0, true, collector.callback(), &collector),
                  k.result)
            << k.what;
        EXPECT_TRUE(c->link().filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny, true).empty()) << k.what;
    }
    // The unanswered subscription did reach the module, which streams; with
    // nothing subscribed on the Link the packets are left in the queue.
    const uint8_t match[] = {kCommand, 1};
    uint8_t length = sizeof match;
    uint8_t data[aPACKET_MAX_DATA];
    EXPECT_EQ(c->link().receivePacket(kModule, match, &length, data), aErrNone);

    // Without a connection, or a link, the entities answer as always.
    Link unconnected("none");
    EXPECT_EQ(unconnected.enableStream(kModule, kCommand, 1, 0, true), aErrConnection);
    EXPECT_TRUE(unconnected.filterActiveStreamKeys(kAny, kAny, kAny, kAny, kAny, true).empty());
    EntityClass orphan;
    std::map<uint64_t, uint32_t> status;
    EXPECT_EQ(orphan.setStreamEnabled(true), aErrResource);
    EXPECT_EQ(orphan.registerOptionCallback(1, true, StreamCallback(), nullptr), aErrResource);
    EXPECT_EQ(orphan.getStreamStatus(&status), aErrResource);
}

TEST(StreamSubscriptions, AModuleThatGoesTakesItsFilterOffTheLinkItShared)
{
    Collector collector;
    VModuleConnection c(Transport::Tcp, {"--stream", "int:12,1,0,2"});
    ASSERT_EQ(c.connected(), aErrNone);
    {
        // A second Module on the same link subscribes, disconnects and goes
        // while the module streams on: the link must not call into what is
        // gone.
        Module second(kModule, false, 0);
        linkSpec spec;
        ASSERT_EQ(c.module().getLinkSpecifier(&spec), aErrNone);
        ASSERT_EQ(second.connectFromSpec(spec), aErrNone);
        ASSERT_EQ(second.getLink()->getLinkId(), c.link().getLinkId());
        ASSERT_EQ(Subscribe(*second.getLink(), 1, 0, collector), aErrNone);
        ASSERT_TRUE(collector.awaitCount(3));
        EXPECT_EQ(second.disconnect(), aErrNone);
    }
    // The stream goes on: its packets now wait in the queue like any other.
    const uint8_t match[] = {kCommand, 1};
    uint8_t length = sizeof match;
    uint8_t data[aPACKET_MAX_DATA];
    EXPECT_EQ(c.link().receivePacket(kModule, match, &length, data), aErrNone);
    EXPECT_EQ(ReadSerial(c.module()), aErrNone);
}

TEST(StreamSubscriptions, AnEntityStreamsEveryOptionOfItself)
{
    VModuleConnection c(Transport::Tcp, {"--stream", "int:12,1,0,2,3", "--stream", "byte:12,2,0,2,3",
                                         "--stream", "int:12,1,1,2,3"});
    ASSERT_EQ(c.connected(), aErrNone);
    EntityClass entity;
    entity.init(&c.module(), kCommand, 0);
    ASSERT_EQ(entity.setStreamEnabled(true), aErrNone);
    ASSERT_TRUE(testsupport::AwaitRecordEvent(c.record(), "40F5849A", "stream 0 done after 3 samples"));
    ASSERT_TRUE(testsupport::AwaitRecordEvent(c.record(), "40F5849A", "stream 1 done after 3 samples"));
    ASSERT_EQ(ReadSerial(c.module()), aErrNone);   // everything sent before the reply has arrived
    std::map<uint64_t, uint32_t> status;
    ASSERT_EQ(entity.getStreamStatus(&status), aErrNone);
    EXPECT_EQ(status, (std::map<uint64_t, uint32_t>{{Link::createStreamKey(kModule, kCommand, 1, 0, 0), 3},
                                                    {Link::createStreamKey(kModule, kCommand, 2, 0, 0), 3}}));
    EXPECT_EQ(entity.setStreamEnabled(false), aErrNone);
    uint8_t streaming = 9;
    EXPECT_EQ(c.link().isLinkStreaming(kModule, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
}

}  // namespace

int main(int argc, char** argv)
{
    testsupport::ReexecWithUsbBus(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
