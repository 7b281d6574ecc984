// quorvel-test: threaded
// Stream delivery without a module: the single-producer single-consumer
// queue (capacity, order, wrap-around, two threads at once), the callback
// thread behind it (order, dropping on a full queue, stopping, stopping from
// a callback) and the decoding of stream packets.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Link.h"
#include "LinkStreamDelivery.h"
#include "LocklessQueue.h"

using namespace Veltrane::Lumastrix;

namespace {

// ---------------------------------------------------------------------------
// The queue

TEST(LocklessQueue, HoldsOneLessThanItsCapacityAndRefusesTheRestUntouched)
{
    // Three rounds of capacity-1 items move the indices past the end of the ring more than once.
    LocklessQueue_SPSC<int> queue(aLINK_STREAM_QUEUE_CAPACITY);
    // Three rounds, so the indices wrap around the ring.
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < aLINK_STREAM_QUEUE_CAPACITY - 1; i++) {
            int item = round * 1000 + i;
            ASSERT_TRUE(queue.push(item)) << round << " " << i;
        }
        // A refused push must leave its argument as it was: -7 stays -7.
        int refused = -7;
        EXPECT_FALSE(queue.push(refused));
        EXPECT_EQ(refused, -7);
        int item = 0;
        for (int i = 0; i < aLINK_STREAM_QUEUE_CAPACITY - 1; i++) {
            ASSERT_TRUE(queue.pop(&item));
            ASSERT_EQ(item, round * 1000 + i) << "in order, the refused item not among them";
        }
        // Once drained, pop fails and empty() agrees.
        EXPECT_FALSE(queue.pop(&item));
        EXPECT_TRUE(queue.empty());
    }
}

TEST(LocklessQueue, OneProducerAndOneConsumerThreadPassEveryItemInOrder)
{
    const int count = 20000;
    // A ring of 16 holds 15, so 20000 items wrap it over 1300 times and both threads keep meeting
    // a full or empty queue; each side yields and retries instead of giving up.
    LocklessQueue_SPSC<int> queue(16);
    std::thread producer([&] {
        for (int i = 0; i < count; i++) {
            int item = i;
            while (!queue.push(item))
                std::this_thread::yield();
        }
    });
    int expected = 0;
    while (expected < count) {
        int item = -1;
        if (!queue.pop(&item)) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(item, expected);
        expected++;
    }
    // Joined before the empty check, so every push has finished.
    producer.join();
    EXPECT_TRUE(queue.empty());
}

// ---------------------------------------------------------------------------
// The callback thread

// Records what the callbacks saw; a callback can be held at a gate.
struct Recorder {
    // Guards every field below, which the callback thread and the test thread both touch.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint8_t> seen;           // data[0] of each packet
    // The thread of each call, to show all ran on one thread that is not the test's.
    std::vector<std::thread::id> threads;
    // When set, the first callback blocks inside itself until release().
    bool holdFirst = false;
    bool released = false;

    StreamCallback callback()
    {
        // Records and notifies before any waiting, so awaitCount(1) sees the held callback; wait
        // releases the lock, so release() can get in.
        return [this](const aPacket* packet, void*) {
            std::unique_lock<std::mutex> hold(lock);
            seen.push_back(packet->data[0]);
            threads.push_back(std::this_thread::get_id());
            changed.notify_all();
            if (holdFirst && seen.size() == 1)
                changed.wait(hold, [this] { return released; });
            return aErrNone;
        };
    }
    bool awaitCount(size_t count)
    {
        std::unique_lock<std::mutex> hold(lock);
        // Ten seconds, then false, so a missing callback fails the test instead of hanging it.
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return seen.size() >= count; });
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
        changed.notify_all();
    }
};

aPacket* Packet(uint8_t first)
{
    // One data byte, the value the callbacks record.
    return aPacket_CreateWithData(2, 1, &first);
}

bool Queue(StreamDelivery& delivery, const StreamCallback& callback, uint8_t first)
{
    // The packet is destroyed as soon as queue returns, so callbacks that later read data[0] rely
    // on delivery not keeping this pointer.
    aPacket* packet = Packet(first);
    bool queued = delivery.queue(callback, nullptr, packet);
    aPacket_Destroy(&packet);
    return queued;
}

TEST(StreamDelivery, RunsCallbacksInOrderOnItsOwnThreadAndDropsWhatDoesNotFit)
{
    Recorder recorder;
    recorder.holdFirst = true;
    StreamDelivery delivery;
    ASSERT_TRUE(delivery.start());
    StreamCallback callback = recorder.callback();
    ASSERT_TRUE(Queue(delivery, callback, 0));
    // With the first callback held, nothing more is popped, so the queue's free room is known
    // exactly.
    ASSERT_TRUE(recorder.awaitCount(1));   // the first is running, held at the gate
    // capacity-1 more fill the queue; with the held one, capacity callbacks have been queued.
    for (int i = 1; i < aLINK_STREAM_QUEUE_CAPACITY; i++)
        ASSERT_TRUE(Queue(delivery, callback, static_cast<uint8_t>(i))) << i;
    EXPECT_FALSE(Queue(delivery, callback, 0xEE));
    EXPECT_FALSE(Queue(delivery, callback, 0xEF));
    // An empty callback is reported as accepted but not counted, as the counts below show.
    EXPECT_TRUE(Queue(delivery, StreamCallback(), 0xF0)) << "no callback, nothing to queue";
    StreamCounts counts = delivery.counts();
    // 500 is 1 + (capacity - 1), so these counts take aLINK_STREAM_QUEUE_CAPACITY to be 500; the
    // two refused pushes are the drops.
    EXPECT_EQ(counts.callbacksQueued, 500u);
    EXPECT_EQ(counts.callbacksDropped, 2u);

    recorder.release();
    ASSERT_TRUE(recorder.awaitCount(aLINK_STREAM_QUEUE_CAPACITY));
    delivery.stop();
    EXPECT_EQ(delivery.counts().callbacksRun, 500u);
    ASSERT_EQ(recorder.seen.size(), 500u);
    for (size_t i = 0; i < recorder.seen.size(); i++) {
        EXPECT_EQ(recorder.seen[i], static_cast<uint8_t>(i));
        // Every callback ran on the thread of the first one, and that thread is not the test's own
        // (checked below).
        EXPECT_EQ(recorder.threads[i], recorder.threads[0]);
    }
    EXPECT_NE(recorder.threads[0], std::this_thread::get_id());
}

TEST(StreamDelivery, EveryQueuedCallbackRunsHoweverThePushesMeetTheThreadFallingAsleep)
{
    // Pushes as fast as they go, so that many land just as the thread has
    // emptied the queue and is about to sleep: a lost wake-up leaves
    // callbacks waiting for ever.
    std::mutex lock;
    std::condition_variable changed;
    uint64_t run = 0;
    StreamCallback counting = [&](const aPacket*, void*) {
        std::lock_guard<std::mutex> hold(lock);
        run++;
        changed.notify_all();
        return aErrNone;
    };
    StreamDelivery delivery;
    ASSERT_TRUE(delivery.start());
    uint64_t queued = 0;
    // queue returns false when full, so only accepted items are counted; the wait compares run
    // with that count, not with 200000.
    for (int i = 0; i < 200000; i++)
        queued += Queue(delivery, counting, static_cast<uint8_t>(i));
    std::unique_lock<std::mutex> hold(lock);
    // The predicate is checked under the lock, so an increment cannot slip in between the check
    // and the sleep.
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return run == queued; }))
        << run << " of " << queued << " ran";
}

TEST(StreamDelivery, AStopEndsTheThreadAfterItsCallbackAndWhatWaitsNeverRuns)
{
    StreamDelivery delivery;
    Recorder recorder;
    // entered tells the test the stopper runs, gate holds it until 2 and 3 are queued, stopped
    // tells the test that stop() returned.
    std::promise<void> entered, gate, stopped;
    std::shared_future<void> opened = gate.get_future().share();
    // Stops its own thread (no join of itself) once the test has queued more.
    StreamCallback stopper = [&](const aPacket*, void*) {
        entered.set_value();
        opened.wait();
        delivery.stop();
        stopped.set_value();
        return aErrNone;
    };
    ASSERT_TRUE(delivery.start());
    ASSERT_TRUE(Queue(delivery, stopper, 1));
    // Waiting here puts 2 and 3 behind a callback already running, so they are still queued when
    // stop() happens.
    entered.get_future().wait();
    StreamCallback recording = recorder.callback();
    ASSERT_TRUE(Queue(delivery, recording, 2));
    ASSERT_TRUE(Queue(delivery, recording, 3));
    gate.set_value();
    ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // The next start joins the ended thread; 2 and 3 were discarded.
    ASSERT_TRUE(delivery.start());
    ASSERT_TRUE(Queue(delivery, recording, 4));
    ASSERT_TRUE(recorder.awaitCount(1));
    EXPECT_EQ(recorder.seen, (std::vector<uint8_t>{4}));

    // Stopped and started again within one callback, the thread goes on.
    StreamCallback restarter = [&](const aPacket*, void*) {
        delivery.stop();
        delivery.start();
        return aErrNone;
    };
    ASSERT_TRUE(Queue(delivery, restarter, 5));
    ASSERT_TRUE(Queue(delivery, recording, 6));
    ASSERT_TRUE(recorder.awaitCount(2));
    EXPECT_EQ(recorder.seen, (std::vector<uint8_t>{4, 6}));
    delivery.stop();
    // Four callbacks ran: stopper, 4, restarter and 6; 2 and 3 never did.
    EXPECT_EQ(delivery.counts().callbacksRun, 4u);
}

// ---------------------------------------------------------------------------
// Stream packets

struct PacketCase {
    const char* what;
    std::vector<uint8_t> data;
    // What getStreamPacketType must return; kind is what it must write.
    bool stream;
    Link::STREAM_PACKET kind;
    // The error getStreamSample must give; aErrNone also means isStreamSample is true, and only
    // then are the three values below checked.
    aErr sample;
    uint64_t timestamp;
    uint32_t value;
    uint8_t subindex;
};

// Builds 12, 5, 0x43, kind, the given bytes, then a last byte of 0; a byte sample is 4 + 8 + 1 + 1
// = 14 bytes, the length 14 of the first case. The 0x40 bit is the one the no-stream-flag case
// leaves out.
std::vector<uint8_t> Sample(uint8_t kind, std::vector<uint8_t> middle)
{
    std::vector<uint8_t> data = {12, 5, 0x40 | 3, kind};
    for (uint8_t b : middle)
        data.push_back(b);
    data.push_back(0);
    return data;
}

// Read most significant byte first, these eight bytes give 0x01020304A0B0C0D0, the stamp expected
// below.
const std::vector<uint8_t> kStamp = {0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0};

// Returns a copy of a with b appended; a is taken by value, so the caller's vector is unchanged.
std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    for (uint8_t x : b)
        a.push_back(x);
    return a;
}

TEST(StreamPackets, KindsLengthsAndSamplesAreTakenFromTheirBytes)
{
    const uint64_t stamp = 0x01020304A0B0C0D0ull;
    // The sub kinds put their one-byte subindex before the stamp; the cut-short sub-int keeps its
    // kind but, with no value bytes, gives no sample. Kind 1 with a last byte of 0x81, and kind 4
    // even with a last byte of 0, are byte strings, for which getStreamSample gives aErrSize.
    const std::vector<PacketCase> cases = {
        {"byte, length 14", Sample(1, Join(kStamp, {0x9A})), true, Link::STREAM_PACKET_BYTE, aErrNone, stamp, 0x9A, 0},
        {"byte, length 15: no sample", Sample(1, Join(kStamp, {0x9A, 0x00})), true, Link::STREAM_PACKET_BYTE,
         aErrPacket, 0, 0, 0},
        {"short", Sample(2, Join(kStamp, {0x12, 0x34})), true, Link::STREAM_PACKET_SHORT, aErrNone, stamp, 0x1234, 0},
        {"int", Sample(3, Join(kStamp, {0x12, 0x34, 0x56, 0x78})), true, Link::STREAM_PACKET_INT, aErrNone, stamp,
         0x12345678, 0},
        {"sub-byte", Sample(5, Join(Join({7}, kStamp), {0x9A})), true, Link::STREAM_PACKET_SUB_BYTE, aErrNone, stamp,
         0x9A, 7},
        {"sub-short", Sample(6, Join(Join({8}, kStamp), {0xBE, 0xEF})), true, Link::STREAM_PACKET_SUB_SHORT,
         aErrNone, stamp, 0xBEEF, 8},
        {"sub-int", Sample(7, Join(Join({9}, kStamp), {0xFF, 0, 0, 1})), true, Link::STREAM_PACKET_SUB_INT,
         aErrNone, stamp, 0xFF000001, 9},
        {"sub-int cut short", Sample(7, Join({9}, kStamp)), true, Link::STREAM_PACKET_SUB_INT, aErrPacket, 0, 0, 0},
        {"a frame of a byte string", {12, 5, 0x43, 1, 2, 3, 0x81}, true, Link::STREAM_PACKET_BYTES, aErrSize, 0, 0,
         0},
        {"kind 4 with trailer 0", Sample(4, Join(kStamp, {1})), true, Link::STREAM_PACKET_BYTES, aErrSize, 0, 0, 0},
        {"kind 0", Sample(0, Join(kStamp, {1})), false, Link::STREAM_PACKET_NONE, aErrPacket, 0, 0, 0},
        {"kind 8", Sample(8, Join(kStamp, {1})), false, Link::STREAM_PACKET_NONE, aErrPacket, 0, 0, 0},
        {"no stream flag", {12, 5, 0x03, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, false, Link::STREAM_PACKET_NONE,
         aErrPacket, 0, 0, 0},
        {"a get reply's option flag", {12, 0x45, 0x43, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, false,
         Link::STREAM_PACKET_NONE, aErrPacket, 0, 0, 0},
        {"no UEI command (store slots)", {4, 5, 0x43, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, false,
         Link::STREAM_PACKET_NONE, aErrPacket, 0, 0, 0},
        {"four bytes", {12, 5, 0x43, 1}, false, Link::STREAM_PACKET_NONE, aErrPacket, 0, 0, 0},
    };
    for (const PacketCase& c : cases) {
        // The case's bytes become the packet data; the size is cast to uint8_t, which every case
        // here stays well under.
        aPacket* packet = aPacket_CreateWithData(2, static_cast<uint8_t>(c.data.size()), c.data.data());
        ASSERT_NE(packet, nullptr) << c.what;
        // Primed with INT so the failing cases prove NONE is written, not left alone.
        Link::STREAM_PACKET kind = Link::STREAM_PACKET_INT;
        EXPECT_EQ(Link::getStreamPacketType(packet, &kind), c.stream) << c.what;
        EXPECT_EQ(kind, c.kind) << c.what;
        EXPECT_EQ(Link::isStreamSample(packet), c.sample == aErrNone) << c.what;
        uint64_t timestamp = 0;
        uint32_t value = 0;
        // Primed with 0xAA so kinds without a subindex must set it to 0.
        uint8_t subindex = 0xAA;
        EXPECT_EQ(Link::getStreamSample(packet, &timestamp, &value, &subindex), c.sample) << c.what;
        if (c.sample == aErrNone) {
            EXPECT_EQ(timestamp, c.timestamp) << c.what;
            EXPECT_EQ(value, c.value) << c.what;
            EXPECT_EQ(subindex, c.subindex) << c.what;
            // Null outputs are accepted when only the result is wanted.
            EXPECT_EQ(Link::getStreamSample(packet, nullptr, nullptr, nullptr), aErrNone) << c.what;
        }
        aPacket_Destroy(&packet);
    }
    uint32_t high = 0, low = 0;
    // Splits into the high and low 32 bits.
    Link::getTimestampParts(0x01020304A0B0C0D0ull, &high, &low);
    EXPECT_EQ(high, 0x01020304u);
    EXPECT_EQ(low, 0xA0B0C0D0u);
    // A null for the high part is allowed; the low part is still written.
    Link::getTimestampParts(1, nullptr, &low);
    EXPECT_EQ(low, 1u);
    // A null packet is simply not a stream packet.
    EXPECT_FALSE(Link::isStreamPacket(nullptr));
}

}  // namespace
