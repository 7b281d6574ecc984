// quorvel-test: threaded
// Store slots and factory data through a Link, against the virtual module
// program over TCP and over the virtual USB bus: round trips with the frames
// they take, and what each fault of the module (a wrong sum, a missing
// reply, a short reply, a refusal) makes of each operation.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Link.h"
#include "VModuleConnection.h"
#include "VModuleRecord.h"

using namespace Veltrane::Lumastrix;
using testsupport::Transport;
using testsupport::VModuleConnection;

namespace {

// The one module address every call here targets; the refusal test sends to another address to get
// aErrPacket.
const uint8_t kModule = VModuleConnection::kAddress;

// Byte i is seed + 7*i modulo 256, e.g. Pattern(4, 3) is 3, 10, 17, 24; since 7 is odd the first
// 256 bytes all differ, so a chunk sent twice, skipped or shifted cannot compare equal.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i++)
        bytes[i] = static_cast<uint8_t>(seed + 7 * i);
    return bytes;
}

// Received frames of the record that begin with the hex text.
size_t Received(const std::string& record, const std::string& start)
{
    size_t n = 0;
    for (const std::string& line : testsupport::RecordLines(record))
        n += line.rfind("rx " + start, 0) == 0;
    return n;
}

// The length is primed with 99999 so a call that reports success without setting it yields a huge
// vector and fails the comparison; on aErrOverrun the partial data is kept, on any other error the
// result is empty.
std::vector<uint8_t> Unload(Link& link, uint8_t store, uint8_t slot, size_t capacity, aErr* err)
{
    std::vector<uint8_t> buffer(capacity);
    size_t length = 99999;
    *err = link.unloadStoreSlot(kModule, store, slot, buffer.data(), capacity, &length);
    buffer.resize(*err == aErrNone || *err == aErrOverrun ? length : 0);
    return buffer;
}

// The vector is one byte longer than the capacity passed on, so a write one past that capacity
// stays inside it; unlike Unload, only aErrNone keeps data, so an overrun reads as empty.
std::vector<uint8_t> GetFactory(Link& link, uint8_t selector, size_t capacity, aErr* err)
{
    std::vector<uint8_t> buffer(capacity + 1);
    size_t length = 99999;
    *err = link.getFactoryData(kModule, selector, buffer.data(), capacity, &length);
    buffer.resize(*err == aErrNone ? length : 0);
    return buffer;
}

class Storage : public testsupport::OverEachTransport {};

// Each TEST_P below runs once for every transport EachTransport yields, named by
// TransportTestName.
INSTANTIATE_TEST_SUITE_P(Transports, Storage, testsupport::EachTransport(), testsupport::TransportTestName);

TEST_P(Storage, SlotsRoundTripInChunksOf25WithTheirSums)
{
    // The checks that follow show what these options give: store 0 answers with slots 0 to 3 of
    // capacity 4096, store 2 with one slot of 30, and store 1 is absent.
    VModuleConnection c(GetParam(), {"--store", "0:4,4096", "--store", "2:1,30"});
    ASSERT_EQ(c.connected(), aErrNone);
    Link& link = c.link();
    size_t value = 0;
    ASSERT_EQ(link.storeSlotCapacity(kModule, 0, 3, &value), aErrNone);
    EXPECT_EQ(value, 4096u);
    ASSERT_EQ(link.storeSlotCapacity(kModule, 2, 0, &value), aErrNone);
    EXPECT_EQ(value, 30u);
    // A slot never loaded reports size 0.
    ASSERT_EQ(link.storeSlotSize(kModule, 0, 1, &value), aErrNone);
    EXPECT_EQ(value, 0u);

    std::vector<uint8_t> data = Pattern(60, 3);
    ASSERT_EQ(link.loadStoreSlot(kModule, 0, 1, data.data(), data.size()), aErrNone);
    // 60 bytes go as 25, 25 and 10; the length byte of those frames, 0x1C (28) and 0x0D (13),
    // differs by 15 just as the payloads do.
    EXPECT_EQ(Received(c.record(), "04 1C 04 07 00"), 2u) << "two chunks of 25";
    EXPECT_EQ(Received(c.record(), "04 0D 04 07 00"), 1u) << "one of 10";
    EXPECT_EQ(Received(c.record(), "04 03 04 08 00"), 1u) << "closed";
    ASSERT_EQ(link.storeSlotSize(kModule, 0, 1, &value), aErrNone);
    EXPECT_EQ(value, 60u);
    aErr err = aErrUnknown;
    // A capacity of 100 exceeds the 60 stored bytes, so all of them come back with aErrNone.
    EXPECT_EQ(Unload(link, 0, 1, 100, &err), data);
    EXPECT_EQ(err, aErrNone);
    // A buffer smaller than the slot gets what fits, and says so.
    EXPECT_EQ(Unload(link, 0, 1, 10, &err), std::vector<uint8_t>(data.begin(), data.begin() + 10));
    EXPECT_EQ(err, aErrOverrun);
    // Slots are separate; an empty load empties one.
    ASSERT_EQ(link.loadStoreSlot(kModule, 0, 2, data.data(), 5), aErrNone);
    // nullptr with length 0 is accepted here, unlike nullptr with length 1 in the refusal test.
    ASSERT_EQ(link.loadStoreSlot(kModule, 0, 1, nullptr, 0), aErrNone);
    EXPECT_TRUE(Unload(link, 0, 1, 100, &err).empty());
    EXPECT_EQ(err, aErrNone);
    // Slot 2 still holds the 5 bytes written before slot 1 was emptied.
    EXPECT_EQ(Unload(link, 0, 2, 100, &err), std::vector<uint8_t>(data.begin(), data.begin() + 5));

    // The module's refusals: no such slot, and a slot too small.
    EXPECT_EQ(link.storeSlotCapacity(kModule, 1, 0, &value), aErrNotFound);
    EXPECT_EQ(link.loadStoreSlot(kModule, 0, 4, data.data(), data.size()), aErrMedia);
    EXPECT_EQ(Unload(link, 0, 4, 100, &err).size(), 0u);
    EXPECT_EQ(err, aErrNotFound) << "the size is asked first";
    // 60 bytes do not fit the 30-byte slot; the first 25-byte chunk is kept (25 fits, 50 would
    // not), and that is what the unload below reads back.
    EXPECT_EQ(link.loadStoreSlot(kModule, 2, 0, data.data(), data.size()), aErrOverrun);
    EXPECT_EQ(Unload(link, 2, 0, 100, &err), std::vector<uint8_t>(data.begin(), data.begin() + 25));
}

TEST_P(Storage, FactoryDataRoundTripsPerSelector)
{
    VModuleConnection c(GetParam(), {});
    ASSERT_EQ(c.connected(), aErrNone);
    Link& link = c.link();
    std::vector<uint8_t> thirty = Pattern(30, 1);
    // The 30 bytes travel as 26 and 4; the length bytes 0x1C (28) and 0x06 (6) each exceed their
    // payload by 2.
    ASSERT_EQ(link.setFactoryData(kModule, 3, thirty.data(), thirty.size()), aErrNone);
    EXPECT_EQ(Received(c.record(), "04 1C 5E 53"), 1u) << "26 bytes, first frame";
    EXPECT_EQ(Received(c.record(), "04 06 5E 13"), 1u) << "4 bytes";
    EXPECT_EQ(Received(c.record(), "04 04 5E 20 00 1E"), 1u) << "end, count 30";
    aErr err = aErrUnknown;
    // A capacity of 31 leaves the one free byte the read needs for 30 bytes.
    EXPECT_EQ(GetFactory(link, 3, 31, &err), thirty);
    EXPECT_EQ(err, aErrNone);

    // 34 bytes come back in replies of 28 and 10 bytes; the buffer keeps a
    // byte free.
    std::vector<uint8_t> block = Pattern(34, 9);
    ASSERT_EQ(link.setFactoryData(kModule, 4, block.data(), block.size()), aErrNone);
    // 34 bytes in a capacity of 34 gives aErrOverrun, and GetFactory then returns nothing.
    EXPECT_EQ(GetFactory(link, 4, 34, &err).size(), 0u);
    EXPECT_EQ(err, aErrOverrun);
    EXPECT_EQ(GetFactory(link, 4, 35, &err), block);
    EXPECT_EQ(err, aErrNone);
    EXPECT_EQ(GetFactory(link, 3, 31, &err), thirty) << "selectors are separate";

    // A block of exactly one full frame ends with an empty reply.
    std::vector<uint8_t> full = Pattern(26, 5);
    ASSERT_EQ(link.setFactoryData(kModule, 0, full.data(), full.size()), aErrNone);
    // With 26 bytes filling exactly one frame, the end is only known from a second, empty reply.
    EXPECT_EQ(GetFactory(link, 0, 100, &err), full);
    EXPECT_EQ(Received(c.record(), "04 02 5E 00"), 1u) << "the second read request";
    // Selector 9 was never written: empty data and no error.
    EXPECT_TRUE(GetFactory(link, 9, 100, &err).empty());
    EXPECT_EQ(err, aErrNone);

    // An empty write is its end frame alone.
    size_t frames = Received(c.record(), "04");
    size_t emptyEnds = Received(c.record(), "04 04 5E 20 00 00");
    EXPECT_EQ(link.setFactoryData(kModule, 5, nullptr, 0), aErrNone);
    EXPECT_EQ(Received(c.record(), "04 04 5E 20 00 00"), emptyEnds + 1);
    EXPECT_EQ(Received(c.record(), "04"), frames + 1);

    // The module keeps at most 1024 bytes a block.
    std::vector<uint8_t> large = Pattern(1100, 2);
    // 1100 exceeds the 1024-byte limit, and the refusal comes back as aErrOverrun.
    EXPECT_EQ(link.setFactoryData(kModule, 6, large.data(), large.size()), aErrOverrun);
}

// ---------------------------------------------------------------------------
// Faults, over TCP

TEST(StorageFaults, EachFaultOfTheModuleGivesItsError)
{
    std::vector<uint8_t> data = Pattern(60, 3);
    // Shared by several cases and by the final check; 60 bytes is three chunks of 25, 25 and 10.
    auto load = [&](Link& link) { return link.loadStoreSlot(kModule, 0, 0, data.data(), data.size()); };
    auto size = [](Link& link) {
        size_t value = 0;
        return link.storeSlotSize(kModule, 0, 0, &value);
    };
    auto capacity = [](Link& link) {
        size_t value = 0;
        return link.storeSlotCapacity(kModule, 0, 0, &value);
    };
    auto unload = [&](Link& link) {
        // Something to read first: the fault is on the read replies only.
        EXPECT_EQ(load(link), aErrNone);
        aErr err = aErrUnknown;
        // The unloaded bytes are thrown away; only the error matters here.
        Unload(link, 0, 0, 100, &err);
        return err;
    };
    auto setFactory = [&](Link& link) { return link.setFactoryData(kModule, 3, data.data(), 40); };
    auto getFactory = [](Link& link) {
        aErr err = aErrUnknown;
        GetFactory(link, 3, 100, &err);
        return err;
    };
    // One fault, given to the virtual module as its --fault option, with the operation run under
    // it, the error it must give and the reason printed when it does not.
    struct Case {
        const char* fault;
        std::function<aErr(Link&)> operation;
        aErr result;
        const char* why;
    } cases[] = {
        {"slot-wrong-sum:2", load, aErrIO, "second chunk's sum"},
        {"drop-reply:4,7", load, aErrTimeout, "no chunk reply"},
        {"drop-reply:4,8", load, aErrTimeout, "no close reply: nothing confirmed the data"},
        {"wrong-length:4,3,7", load, aErrTimeout, "a chunk reply too short to be one"},
        {"wrong-length:4,5,8", load, aErrIO, "a close reply of another length"},
        {"drop-reply:4,2", size, aErrTimeout, "no size reply"},
        {"drop-reply:4,2", unload, aErrTimeout, "no size reply"},
        {"wrong-length:4,5,1", capacity, aErrUnknown, "capacity reply of 5 bytes"},
        {"wrong-length:4,3,6", unload, aErrTimeout, "a read reply too short to be one"},
        {"drop-reply:4,6", unload, aErrTimeout, "no read reply"},
        {"drop-reply:94,0x53", setFactory, aErrTimeout, "no reply to the first frame"},
        {"wrong-length:94,3,0x53", setFactory, aErrSize, "write reply of 3 bytes"},
        {"drop-reply:94,0x20", setFactory, aErrTimeout, "no end reply"},
        {"drop-reply:94,0x43", getFactory, aErrTimeout, "no read reply"},
        {"drop-reply:94,0x20", getFactory, aErrTimeout, "no end reply"},
    };
    // Each case gets a fresh module over TCP, so one case's fault cannot reach the next.
    for (const Case& k : cases) {
        VModuleConnection c(Transport::Tcp, {"--fault", k.fault});
        ASSERT_EQ(c.connected(), aErrNone) << k.fault;
        EXPECT_EQ(k.operation(c.link()), k.result) << k.fault << ": " << k.why;
    }

    // The wrong sum stopped the load after the second chunk, and the slot
    // was still closed.
    VModuleConnection c(Transport::Tcp, {"--fault", "slot-wrong-sum:2"});
    ASSERT_EQ(c.connected(), aErrNone);
    EXPECT_EQ(load(c.link()), aErrIO);
    EXPECT_EQ(Received(c.record(), "04 1C 04 07 00"), 2u);
    // No 10-byte frame at all: the third chunk was never sent once the second chunk's sum failed.
    EXPECT_EQ(Received(c.record(), "04 0D 04 07 00"), 0u);
    EXPECT_EQ(Received(c.record(), "04 03 04 08 00"), 1u);
}

TEST(StorageFaults, CallsThatCannotBeMadeSaySoWithoutAFrame)
{
    // Never connected, so each call below fails with aErrConnection before its arguments are
    // looked at.
    Link unconnected("none");
    size_t value = 0;
    uint8_t buffer[8];
    EXPECT_EQ(unconnected.storeSlotCapacity(kModule, 0, 0, &value), aErrConnection);
    EXPECT_EQ(unconnected.loadStoreSlot(kModule, 0, 0, buffer, 1), aErrConnection);
    EXPECT_EQ(unconnected.unloadStoreSlot(kModule, 0, 0, buffer, sizeof buffer, &value), aErrConnection);
    EXPECT_EQ(unconnected.getFactoryData(kModule, 0, buffer, sizeof buffer, &value), aErrConnection);
    EXPECT_EQ(unconnected.setFactoryData(kModule, 0, buffer, 1), aErrConnection);

    VModuleConnection c(Transport::Tcp, {});
    ASSERT_EQ(c.connected(), aErrNone);
    Link& link = c.link();
    // With a connection, bad arguments are refused: a null output or data pointer gives aErrParam,
    // as does selector 16, while selectors up to 9 are accepted above.
    EXPECT_EQ(link.storeSlotSize(kModule, 0, 0, nullptr), aErrParam);
    // An address other than kModule, here 5, gives aErrPacket.
    EXPECT_EQ(link.storeSlotSize(5, 0, 0, &value), aErrPacket);
    EXPECT_EQ(link.loadStoreSlot(kModule, 0, 0, nullptr, 1), aErrParam);
    EXPECT_EQ(link.unloadStoreSlot(kModule, 0, 0, buffer, sizeof buffer, nullptr), aErrParam);
    EXPECT_EQ(link.getFactoryData(kModule, 16, buffer, sizeof buffer, &value), aErrParam);
    EXPECT_EQ(link.setFactoryData(kModule, 0, nullptr, 1), aErrParam);
    std::vector<uint8_t> huge(0x10000);
    // 0x10000 (65536) bytes gives aErrSize from the link itself, whereas the 1100 bytes above
    // reached the module.
    EXPECT_EQ(link.setFactoryData(kModule, 0, huge.data(), huge.size()), aErrSize);
    // The record does have lines, so the zero count below is not the count of an empty record.
    EXPECT_TRUE(testsupport::RecordLines(c.record()).size() > 0);
    EXPECT_EQ(Received(c.record(), "04"), 0u) << "no frame to the module";
}

}  // namespace

int main(int argc, char** argv)
{
    // Comes before InitGoogleTest, so it gets argv as the program was started.
    testsupport::ReexecWithUsbBus(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
