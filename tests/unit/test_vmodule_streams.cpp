// The virtual module program's streams, store slots and factory data, byte
// for byte over raw frames on TCP: subscriptions and the samples they start,
// the slot and factory data exchanges with their refusals, and the faults
// that act on them. Nothing here goes through the library's link engine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VModuleProcess.h"
#include "testsupport.h"

using namespace testsupport;

namespace {

using Bytes = std::vector<uint8_t>;

// One scripted request and the exact frame expected back, with a label that names the step when
// the reply differs.
struct Exchange {
    const char* what;
    Bytes request;
    Bytes reply;
};

// Steps run strictly in order on one connection, so each step's reply depends on the state the
// earlier steps left behind.
void RunExchanges(FrameSocket& socket, const std::vector<Exchange>& exchanges)
{
    for (const auto& e : exchanges) {
        socket.Send(e.request);
        // Each request is checked against the next frame read, so a missing or extra reply shifts
        // every later comparison out of line.
        EXPECT_EQ(socket.ReadFrame(), e.reply) << e.what;
    }
}

// A sample frame with its 8 timestamp bytes (at `stamp`) taken out.
Bytes WithoutStamp(Bytes frame, size_t stamp)
{
    // A frame too short to hold the stamp comes back unchanged, so the comparison that follows
    // fails on it instead of erasing past the end.
    if (frame.size() >= stamp + 8)
        frame.erase(frame.begin() + static_cast<long>(stamp), frame.begin() + static_cast<long>(stamp + 8));
    return frame;
}

// Reads up to 8 bytes from `at` as a big-endian number. For example, bytes 00 00 00 00 00 00 01 02
// give 0x0102.
uint64_t Stamp(const Bytes& frame, size_t at)
{
    uint64_t stamp = 0;
    // Stops at the end of the frame, so a short frame yields a number built from fewer bytes.
    for (size_t i = 0; i < 8 && at + i < frame.size(); i++)
        stamp = stamp << 8 | frame[at + i];
    return stamp;
}

TEST(VModuleStreams, SubscriptionsStartSamplesLaidOutByteForByte)
{
    // Three streams: a plain value, a subindexed one, and a 30-byte string. Heartbeats are off so
    // that only the replies and samples under test arrive.
    VModuleProcess program({"--address", "4", "--heartbeat", "0", "--stream", "short:12,2,0,5,2", "--stream",
                            "sub-int:12,7,1,5,2,2", "--stream", "bytes:12,4,0,5,1,30"});
    FrameSocket socket(program.port());
    // Address, length, command, option, index | 0x40, kind, then the frame
    // (2 bytes after the stamp offset 6 + 2 = data byte 4).
    socket.Send({4, 7, 93, 0x81, 0x20, 4, 12, 2, 0});
    EXPECT_EQ(socket.ReadFrame(), (Bytes{4, 3, 93, 0xC1, 0x00}));
    // The subscription is acknowledged before any sample arrives, and the two samples come in
    // order.
    Bytes first = socket.ReadFrame(), second = socket.ReadFrame();
    // The length byte still counts the removed stamp: 7 bytes after the length plus 8 stamp bytes
    // give 15.
    EXPECT_EQ(WithoutStamp(first, 6), (Bytes{4, 15, 12, 2, 0x40, 2, 0x00, 0x01, 0}));
    EXPECT_EQ(WithoutStamp(second, 6), (Bytes{4, 15, 12, 2, 0x40, 2, 0x00, 0x02, 0}));
    // Stamps must rise from one sample to the next.
    EXPECT_GT(Stamp(second, 6), Stamp(first, 6));

    // Subindexed: the subindex before the stamp; samples cycle the subindexes.
    socket.Send({4, 7, 93, 0x81, 0x20, 4, 12, 7, 1});
    EXPECT_EQ(socket.ReadFrame(), (Bytes{4, 3, 93, 0xC1, 0x00}));
    // The stamp starts one byte later here because the subindex sits at offset 6; the length 18 is
    // 10 remaining bytes plus 8.
    EXPECT_EQ(WithoutStamp(socket.ReadFrame(), 7), (Bytes{4, 18, 12, 7, 0x41, 7, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(WithoutStamp(socket.ReadFrame(), 7), (Bytes{4, 18, 12, 7, 0x41, 7, 1, 0, 0, 0, 2, 0}));

    // A byte string: frames of 24 bytes with trailers, bytes n + i.
    socket.Send({4, 7, 93, 0x81, 0x20, 4, 12, 0xFF, 0});
    EXPECT_EQ(socket.ReadFrame(), (Bytes{4, 3, 93, 0xC1, 0x00}));
    // The 30-byte value is split into 24 bytes and then 6. The lengths 28 and 10 count the three
    // header bytes, the data, and a trailer byte.
    Bytes frame1 = {4, 28, 12, 4, 0x40};
    for (uint8_t b = 1; b <= 24; b++)
        frame1.push_back(b);
    frame1.push_back(0x80);
    EXPECT_EQ(socket.ReadFrame(), frame1);
    EXPECT_EQ(socket.ReadFrame(), (Bytes{4, 10, 12, 4, 0x40, 25, 26, 27, 28, 29, 30, 0x01}));

    // Refusals come back with the top bit set on the echoed byte and a code at the end. The three
    // "off" steps end every subscription, so the last query reports no stream.
    std::vector<Exchange> exchanges = {
        {"streaming", {4, 3, 93, 0x41, 0x20}, {4, 4, 93, 0x01, 0x00, 1}},
        {"another module's key", {4, 7, 93, 0x81, 0x20, 6, 12, 2, 0}, {4, 4, 93, 0xC1, 0x80, 2}},
        {"nothing to stream", {4, 7, 93, 0x81, 0x20, 4, 40, 1, 0}, {4, 4, 93, 0xC1, 0x80, 3}},
        {"no key", {4, 3, 93, 0x81, 0x20}, {4, 4, 93, 0xC1, 0x80, 27}},
        {"unknown option", {4, 7, 93, 0x83, 0x20, 4, 12, 2, 0}, {4, 4, 93, 0xC3, 0x80, 29}},
        {"second entity", {4, 7, 93, 0x81, 0x21, 4, 12, 2, 0}, {4, 4, 93, 0xC1, 0x81, 26}},
        {"off", {4, 7, 93, 0x82, 0x20, 4, 12, 2, 0}, {4, 3, 93, 0xC2, 0x00}},
        {"off", {4, 7, 93, 0x82, 0x20, 4, 12, 7, 1}, {4, 3, 93, 0xC2, 0x00}},
        {"off", {4, 7, 93, 0x82, 0x20, 4, 12, 0xFF, 0}, {4, 3, 93, 0xC2, 0x00}},
        {"not streaming", {4, 3, 93, 0x41, 0x20}, {4, 4, 93, 0x01, 0x00, 0}},
    };
    RunExchanges(socket, exchanges);
}

TEST(VModuleStorage, SlotsAndFactoryDataAnswerByteForByte)
{
    // The fault targets the second write on the slot, so only the second "write" step gets a wrong
    // sum.
    VModuleProcess program({"--address", "4", "--heartbeat", "0", "--store", "1:2,30", "--fault", "slot-wrong-sum:2"});
    FrameSocket socket(program.port());
    // The first write echoes 0x20, the low byte of 0x10 + 0x20 + 0xF0 = 0x120. The slot then holds
    // 4 bytes, and the read returns all of them.
    std::vector<Exchange> exchanges = {
        {"capacity", {4, 4, 4, 1, 1, 0}, {4, 6, 4, 1, 1, 0, 0x00, 30}},
        {"size of an empty slot", {4, 4, 4, 2, 1, 1}, {4, 6, 4, 2, 1, 1, 0x00, 0}},
        {"no such slot", {4, 4, 4, 1, 1, 2}, {4, 5, 4, 0x81, 1, 2, 3}},
        {"no such store", {4, 4, 4, 3, 0, 0}, {4, 5, 4, 0x83, 0, 0, 3}},
        {"open for writing", {4, 4, 4, 4, 1, 0}, {4, 5, 4, 4, 1, 0, 0}},
        {"open twice", {4, 4, 4, 3, 1, 0}, {4, 5, 4, 0x83, 1, 0, 5}},
        {"write: the sum", {4, 6, 4, 7, 0, 0x10, 0x20, 0xF0}, {4, 4, 4, 7, 0, 0x20}},
        {"write: fault slot-wrong-sum:2", {4, 4, 4, 7, 0, 0x05}, {4, 4, 4, 7, 0, 0x06}},
        {"read while writing", {4, 3, 4, 6, 0}, {4, 4, 4, 0x86, 0, 7}},
        {"no such handle", {4, 3, 4, 8, 3}, {4, 4, 4, 0x88, 3, 2}},
        {"close", {4, 3, 4, 8, 0}, {4, 4, 4, 8, 0, 0}},
        {"size", {4, 4, 4, 2, 1, 0}, {4, 6, 4, 2, 1, 0, 0, 4}},
        {"open for reading", {4, 4, 4, 3, 1, 0}, {4, 5, 4, 3, 1, 0, 0}},
        {"read", {4, 3, 4, 6, 0}, {4, 7, 4, 6, 0, 0x10, 0x20, 0xF0, 0x05}},
        {"read at the end", {4, 3, 4, 6, 0}, {4, 4, 4, 0x86, 0, 10}},
        {"close", {4, 3, 4, 8, 0}, {4, 4, 4, 8, 0, 0}},
        {"factory write, first frame", {4, 4, 94, 0x52, 1, 2}, {4, 2, 94, 2}},
        {"factory write", {4, 3, 94, 0x12, 3}, {4, 2, 94, 2}},
        {"factory end, count wrong", {4, 4, 94, 0x20, 0, 2}, {4, 3, 94, 0x80, 6}},
        {"factory write again", {4, 5, 94, 0x52, 1, 2, 3}, {4, 2, 94, 2}},
        {"factory end", {4, 4, 94, 0x20, 0, 3}, {4, 2, 94, 0}},
        {"factory read", {4, 2, 94, 0x42}, {4, 5, 94, 2, 1, 2, 3}},
        {"factory read on", {4, 2, 94, 0x02}, {4, 2, 94, 2}},
        {"factory end of the read", {4, 4, 94, 0x20, 0, 3}, {4, 2, 94, 0}},
        {"factory read out of turn", {4, 2, 94, 0x02}, {4, 3, 94, 0x82, 24}},
        {"factory unknown flags", {4, 2, 94, 0x82}, {4, 3, 94, 0x82, 2}},
        {"factory end without a transfer", {4, 4, 94, 0x20, 0, 1}, {4, 3, 94, 0x80, 2}},
    };
    RunExchanges(socket, exchanges);
    // A second host reads what the first wrote.
    FrameSocket other(program.port());
    // The factory data written earlier outlives the first connection and is readable from a new
    // socket.
    other.Send({4, 2, 94, 0x42});
    EXPECT_EQ(other.ReadFrame(), (Bytes{4, 5, 94, 2, 1, 2, 3}));
}

}  // namespace
