// libFuzzer target for the link's reading of a module's byte stream: frame
// assembly, heartbeat answers and the synchronisation handshake that finds
// the frame boundaries again after bytes that cannot be a frame. The input is
// the stream; a link running without pipe threads takes it byte by byte as
// its in-pipe would, in step at first. After every byte:
//   - a packet queued for callers is exactly the bytes since the last
//     boundary (the end of the last frame or of the last handshake), an even
//     non-zero address, a length up to 28 and its data; a heartbeat is
//     answered (same address, its value plus 2) and not queued;
//   - leaving step sends six address queries at once, and nothing else is
//     sent but those and heartbeat answers;
//   - the link comes back in step only after A, 0, A, 0 with one even,
//     non-zero address A, and only from the handshake.

#include <cstdint>
#include <vector>

#include "FuzzStream.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const uint8_t HEARTBEAT_LENGTH = 2;
const size_t SYNC_QUERIES = aLINK_SYNC_QUERIES;

Bytes FrameOf(const aPacket* packet)
{
    Bytes frame = {packet->address, packet->length};
    frame.insert(frame.end(), packet->data, packet->data + packet->length);
    return frame;
}

std::vector<Bytes> Take(aPacketFifoId fifo)
{
    std::vector<Bytes> frames;
    for (aPacket* packet; (packet = aPacketFifo_Get(fifo)) != nullptr;) {
        frames.push_back(FrameOf(packet));
        aPacket_Destroy(&packet);
    }
    return frames;
}

// What leaving step sends: a burst of address queries.
const Bytes& SyncQueries()
{
    static const Bytes queries = [] {
        Bytes bytes;
        for (size_t i = 0; i < SYNC_QUERIES; ++i)
            bytes.insert(bytes.end(), {aPACKET_ADDR_SYNC, 0});
        return bytes;
    }();
    return queries;
}

bool IsAddress(uint8_t byte)
{
    return byte != 0 && byte % 2 == 0;
}

// A link record made as a link's, with its own queues, running but without
// its pipe threads: what it writes goes straight to a memory stream, as a
// running link writes at once when nothing waits to go out.
class PipelessLink {
public:
    PipelessLink()
    {
        id_ = aLinkManager_Create(0, 0, 0, INVALID);
        if (!id_ || aLink_Init(id_, FuzzStream::Create(nullptr, 0, &stream_)) != id_)
            __builtin_trap();
        record_ = aLinkManager_Record(id_);
        record_->running = true;
        // As the in-pipe starts: in step.
        aLinkManager_SetStatus(record_.get(), kLinkRunning);
    }
    ~PipelessLink()
    {
        record_->running = false;
        record_.reset();
        aLink_Destroy(&id_);
    }
    PipelessLink(const PipelessLink&) = delete;
    PipelessLink& operator=(const PipelessLink&) = delete;

    aLinkRecord* operator->() const { return record_.get(); }
    aLinkRecord* get() const { return record_.get(); }

    // What was written since the last call, forgotten by it.
    Bytes Written()
    {
        Bytes bytes = stream_->written();
        stream_->forgetWritten();
        return bytes;
    }

private:
    int32_t id_ = 0;
    aLinkRecordRef record_;
    FuzzStream* stream_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PipelessLink link;
    size_t boundary = 0;   // where the next frame starts, in step
    for (size_t i = 0; i < size; ++i) {
        int32_t before = link->status.load();
        aLinkPipes_TakeByte(link.get(), data[i]);
        int32_t after = link->status.load();
        if (after != kLinkRunning && after != kLinkSyncing)
            __builtin_trap();
        // Looked at where something may have happened (the queue is dearer
        // to ask than the rest); the end of the input looks at all.
        bool frameEnded = link->receivePacket->received == 0;
        if (before == after && after == kLinkRunning && !frameEnded)
            continue;
        std::vector<Bytes> queued = before == kLinkRunning ? Take(link->inbound) : std::vector<Bytes>();
        Bytes sent = link.Written();

        // Out of step, or back in step.
        if (after == kLinkSyncing && before == kLinkRunning) {
            if (sent != SyncQueries() || !queued.empty())
                __builtin_trap();
            continue;
        }
        if (before == kLinkSyncing) {
            if (!queued.empty() || (!sent.empty() && sent != SyncQueries()))
                __builtin_trap();
            if (after == kLinkRunning) {
                if (i < 3 || !IsAddress(data[i - 3]) || data[i - 2] != 0 || data[i - 1] != data[i - 3] || data[i] != 0)
                    __builtin_trap();
                boundary = i + 1;
            }
            continue;
        }

        // In step: a frame ends here or it does not.
        if (queued.size() > 1 || (!queued.empty() && !sent.empty()))
            __builtin_trap();
        Bytes frame(data + boundary, data + i + 1);
        if (!queued.empty()) {
            if (queued[0] != frame || !IsAddress(frame[0]) || frame[1] > aPACKET_MAX_DATA
                || (frame[1] == HEARTBEAT_LENGTH && frame[2] == 0))
                __builtin_trap();
            boundary = i + 1;
        }
        if (!sent.empty()) {
            if (frame.size() != 2u + HEARTBEAT_LENGTH || !IsAddress(frame[0]) || frame[1] != HEARTBEAT_LENGTH
                || frame[2] != 0 || sent != Bytes{frame[0], HEARTBEAT_LENGTH, 0, uint8_t(frame[3] + 2)})
                __builtin_trap();
            boundary = i + 1;
        }
        if (queued.empty() && sent.empty() && frame.size() > aPACKET_MAX_FRAME)
            __builtin_trap();
    }
    if (!Take(link->inbound).empty() || !link.Written().empty() || aPacketFifo_GetLength(link->outbound) != 0)
        __builtin_trap();
    return 0;
}
