// libFuzzer target for what the link server takes from outside: the frames
// its clients send (broker), the requests the broker hands the sync worker,
// and the packets the module sends that the stream filter batches. The
// server record is driven on this one thread, over the same in-memory socket
// pairs its threads use; its link does not exist, so every request fails to
// go out at once and the sync worker reports it dropped. The input is a
// sequence of messages:
//   byte      bit 7: a packet from the module, else a frame from client
//             (bits 0-1) of four
//   byte      the message's length (up to 31)
//   bytes     the message: a frame as a client sends it, or the module's
//             address, length and data
// After every message:
//   - each frame the sync worker got is the packet frame of a frame some
//     client sent, and none is route control;
//   - every client awaiting a reply was told that none comes: no request
//     leaves an awaited reply behind to be handed to the wrong client;
//   - the stream filter takes exactly the stream packets, and each batch is
//     whole stream packet frames;
//   - a client enabled streaming at most once, and only by asking.

#include <zmq.h>

#include <algorithm>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "aPacket.h"
#include "aServerInternal.h"
#include "aUEI.h"

namespace {

typedef std::string Frame;

const size_t CLIENTS = 4;
const uint8_t MODULE_PACKET = 0x80;
const size_t MAX_MESSAGE = aPACKET_MAX_FRAME + 1;

// The server's record with its sockets, as aServer_Start leaves it, but
// without threads, discovery or a link.
class Harness {
public:
    Harness()
    {
        aZeroMQ_Init();
        server_.pools = &pools_;
        server_.frontend = zsock_new(ZMQ_ROUTER);
        if (!server_.frontend || zsock_bind(server_.frontend, "inproc://fuzz-linkserver-frontend") != 0
            || aZeroMQPair_Create(&server_.sync) != aErrNone || aZeroMQPair_Create(&server_.streaming) != aErrNone)
            __builtin_trap();
    }
    ~Harness()
    {
        aZeroMQPair_Destroy(&server_.streaming);
        aZeroMQPair_Destroy(&server_.sync);
        zsock_destroy(&server_.frontend);
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    aServer& server() { return server_; }

    // Everything the message set going, handled to its end, in the order
    // the threads would take it.
    std::vector<Frame> Settle()
    {
        std::vector<Frame> requests = Drain(server_.sync.bound, server_.sync.connected);
        for (const Frame& request : requests)
            aServer_TakeRequest(&server_, Bytes(request), request.size());
        for (const Frame& frame : Drain(server_.sync.connected, server_.sync.bound))
            aServer_TakeSyncFrame(&server_, Bytes(frame), frame.size());
        return requests;
    }

    std::vector<Frame> Batches() { return Drain(server_.streaming.connected, server_.streaming.bound); }

    void Reset()
    {
        server_.responseQueue.clear();
        server_.subscribers.clear();
        pools_.clear();
        server_.batchLength = 0;
        server_.pendingResponses = 0;
    }

private:
    static const uint8_t* Bytes(const Frame& frame) { return reinterpret_cast<const uint8_t*>(frame.data()); }

    // The frames sent on one side so far, taken from the other: an empty
    // frame (never a packet frame) sent behind them marks their end.
    static std::vector<Frame> Drain(zsock_t* from, zsock_t* to)
    {
        if (!aZeroMQ_SendBytes(from, "", 0, 1))
            __builtin_trap();
        std::vector<Frame> frames;
        for (;;) {
            char bytes[aSERVER_STREAM_BATCH_SIZE];
            int size = zmq_recv(zsock_resolve(to), bytes, sizeof bytes, 0);
            if (size < 0 || size_t(size) > sizeof bytes)
                __builtin_trap();
            if (size == 0)
                return frames;
            frames.emplace_back(bytes, size_t(size));
        }
    }

    aServer server_;
    std::list<aServerPacketPool> pools_;
};

bool IsPacketFrame(const Frame& frame)
{
    return frame.size() >= 2 && frame.size() <= aPACKET_MAX_FRAME && uint8_t(frame[1]) == frame.size() - 2;
}

bool IsRouteControl(const Frame& frame)
{
    return uint8_t(frame[0]) == aPACKET_ADDR_ROUTE && frame[1] == 1;
}

bool IsStreamEnable(const Frame& frame)
{
    return frame.size() >= 2 + aSERVER_STREAM_ENABLE_LENGTH && frame.size() <= aPACKET_MAX_FRAME
           && frame[1] == aSERVER_STREAM_ENABLE_LENGTH && uint8_t(frame[2]) == aSERVER_STREAM_COMMAND
           && uint8_t(frame[3]) == aSERVER_STREAM_ENABLE;
}

void CheckRequests(const std::vector<Frame>& requests, std::multiset<Frame>& sent)
{
    for (const Frame& request : requests) {
        auto found = sent.find(request);
        if (!IsPacketFrame(request) || IsRouteControl(request) || found == sent.end())
            __builtin_trap();
        sent.erase(found);
    }
}

// Each batch: stream packet frames back to back, filling it exactly.
void CheckBatches(const std::vector<Frame>& batches)
{
    for (const Frame& batch : batches) {
        if (batch.size() >= aSERVER_STREAM_BATCH_SIZE)
            __builtin_trap();
        for (size_t at = 0; at < batch.size();) {
            aPacket packet;
            size_t size = at + 1 < batch.size() ? 2u + uint8_t(batch[at + 1]) : 0;
            if (size == 0 || at + size > batch.size()
                || !_zFrame_To_aPacket(reinterpret_cast<const uint8_t*>(batch.data()) + at, size, &packet)
                || !aUEI_isStreamPacket(&packet))
                __builtin_trap();
            at += size;
        }
    }
}

void TakeModulePacket(Harness& harness, const uint8_t* message, size_t size)
{
    if (size < 2)
        return;
    uint8_t length = std::min<uint8_t>(message[1], uint8_t(std::min<size_t>(size - 2, aPACKET_MAX_DATA)));
    aPacket* packet = aPacket_CreateWithData(message[0], length, message + 2);
    if (!packet)
        __builtin_trap();
    if (_streamingPacketFilter(packet, &harness.server()) != aUEI_isStreamPacket(packet))
        __builtin_trap();
    aPacket_Destroy(&packet);
    if (harness.server().batchLength >= aSERVER_STREAM_BATCH_SIZE)
        __builtin_trap();
    CheckBatches(harness.Batches());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness harness;
    static const aServerIdentity identities[CLIENTS] = {std::string("\0A", 2), std::string("\0B", 2),
                                                        std::string("\0C", 2), std::string("\0D", 2)};
    aServer& server = harness.server();
    std::multiset<Frame> sent;
    std::set<aServerIdentity> enabled;
    for (size_t at = 0; at + 2 <= size;) {
        uint8_t kind = data[at];
        size_t length = std::min<size_t>(std::min<size_t>(data[at + 1], MAX_MESSAGE), size - at - 2);
        const uint8_t* message = data + at + 2;
        at += 2 + length;
        if (kind & MODULE_PACKET) {
            TakeModulePacket(harness, message, length);
            continue;
        }
        const aServerIdentity& identity = identities[kind % CLIENTS];
        Frame frame(reinterpret_cast<const char*>(message), length);
        // A frame may carry bytes beyond its packet; they go no further.
        if (length >= 2 && length <= aPACKET_MAX_FRAME && message[1] <= length - 2)
            sent.insert(frame.substr(0, 2u + message[1]));
        if (IsStreamEnable(frame))
            enabled.insert(identity);
        aServer_TakeClientFrame(&server, identity, message, length);
        CheckRequests(harness.Settle(), sent);
        if (!server.responseQueue.empty())
            __builtin_trap();
        std::set<aServerIdentity> subscribers(server.subscribers.begin(), server.subscribers.end());
        if (subscribers.size() != server.subscribers.size()
            || !std::includes(enabled.begin(), enabled.end(), subscribers.begin(), subscribers.end()))
            __builtin_trap();
    }
    harness.Reset();
    return 0;
}
