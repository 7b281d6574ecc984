#ifndef VMODULE_FRAME_H
#define VMODULE_FRAME_H

// One frame of the device protocol as the module sees it: address, length
// 0..28, data. The module keeps its own record (not the library's packet) so
// that a mistake in one side's framing cannot hide behind the same mistake in
// the other.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "aPacket.h"

namespace vmodule {

constexpr uint8_t kMaxData = aPACKET_MAX_DATA;
constexpr uint8_t kAddressQuery = aPACKET_ADDR_SYNC;
constexpr uint8_t kRouteControl = aPACKET_ADDR_ROUTE;

struct Frame {
    uint8_t address = 0;
    uint8_t length = 0;
    std::array<uint8_t, kMaxData> data{};

    // Bytes past kMaxData are dropped: callers build frames from constants.
    static Frame Make(uint8_t address, std::initializer_list<uint8_t> bytes)
    {
        Frame frame;
        frame.address = address;
        for (uint8_t b : bytes)
            if (frame.length < kMaxData)
                frame.data[frame.length++] = b;
        return frame;
    }
    bool Append(uint8_t b)
    {
        if (length >= kMaxData)
            return false;
        data[length++] = b;
        return true;
    }
    // Address, length and data, as they go on the wire.
    std::string Wire() const
    {
        std::string bytes;
        bytes.push_back(static_cast<char>(address));
        bytes.push_back(static_cast<char>(length));
        bytes.append(reinterpret_cast<const char*>(data.data()), length);
        return bytes;
    }
};

// UEI frames: command, option with a request flag, index (with the host's
// flag in requests), then the value big-endian; replies carry the bare
// option (get) or the option with kUeiSetReply (set).
constexpr uint8_t kUeiGet = 0x40;        // option byte of a get request
constexpr uint8_t kUeiSet = 0x80;        // option byte of a set request
constexpr uint8_t kUeiSetReply = 0xC0;   // option byte of a set reply
constexpr uint8_t kUeiFromHost = 0x20;   // index byte of a request
constexpr uint8_t kUeiStream = 0x40;     // index byte of a stream packet
constexpr uint8_t kUeiError = 0x80;      // index byte of an error reply (an aErr code follows)
// Byte strings: frames of up to kUeiChunk bytes, each followed by a trailer,
// the sequence number with kUeiMore while more frames follow.
constexpr size_t kUeiChunk = 24;
constexpr uint8_t kUeiMore = 0x80;

// A UEI request from a host, taken apart.
struct UeiRequest {
    bool get = false;          // else a set
    uint8_t option = 0;        // bare
    uint8_t index = 0;         // bare
    uint8_t replyOption = 0;   // what the reply's option byte carries
};

// Null and the parts, or why the frame is no UEI request ("too short or not
// from a host", "neither get nor set").
inline const char* ParseUeiRequest(const Frame& frame, UeiRequest& request)
{
    if (frame.length < 3 || !(frame.data[2] & kUeiFromHost))
        return "too short or not from a host";
    uint8_t flags = frame.data[1] & kUeiSetReply;
    if (flags != kUeiGet && flags != kUeiSet)
        return "neither get nor set";
    request.get = flags == kUeiGet;
    request.option = frame.data[1] & ~kUeiSetReply;
    request.index = frame.data[2] & 0x1F;
    request.replyOption = request.get ? request.option : static_cast<uint8_t>(request.option | kUeiSetReply);
    return nullptr;
}

// Big-endian values inside frames.
inline void StoreBE32(Frame& frame, uint32_t value)
{
    frame.Append(static_cast<uint8_t>(value >> 24));
    frame.Append(static_cast<uint8_t>(value >> 16));
    frame.Append(static_cast<uint8_t>(value >> 8));
    frame.Append(static_cast<uint8_t>(value));
}

inline uint32_t LoadBE32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace vmodule

#endif
