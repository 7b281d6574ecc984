#ifndef VMODULE_STREAMING_H
#define VMODULE_STREAMING_H

// Streams: values a module sends unasked once a host subscribed to them.
// The module has stream sources (configured with the `stream` key), each an
// entity option that produces samples at its own pace. A host subscribes
// with command 93: set option 1 (enable) or 2 (disable), index 0, and the
// key module << 24 | command << 16 | option << 8 | index as a big-endian
// value, where 0xFF in command, option or index stands for any; a get of
// option 1 answers 1 while anything streams. A source streams while a
// subscription matches it, on every open link of the module it was
// subscribed through, until its sample count runs out.
//
// Samples count from 1 on each start: sample n has the value n (cut to the
// value's width), subindex (n - 1) mod the subindex count for kinds 5 to 7,
// and the microseconds of the monotonic clock when it was made as timestamp.
// A byte-string source sends `size` bytes (n + i) mod 256 per sample as
// frames of 24 bytes with a trailer (sequence, 0x80 while more follow).

#include <cstdint>
#include <string>
#include <vector>

namespace vmodule {

class CommandTable;
class VirtualModule;

// Sample kinds as they travel in byte 3 of a single sample.
enum class StreamKind : uint8_t {
    Byte = 1,
    Short = 2,
    Int = 3,
    Bytes = 4,   // a byte string in frames; no kind byte on the wire
    SubByte = 5,
    SubShort = 6,
    SubInt = 7,
};

struct StreamSourceConfig {
    StreamKind kind = StreamKind::Int;
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t index = 0;
    uint32_t periodMs = 10;   // 0: as fast as the links take them
    uint32_t samples = 0;     // per start; 0: no end
    uint32_t size = 0;        // subindexes (kinds 5..7) or bytes (byte strings)
};

struct StreamState {
    std::vector<uint32_t> subscriptions;   // keys as the hosts sent them
    struct Run {
        bool wanted = false;    // a subscription matches the source
        uint64_t timer = 0;     // the next sample; 0: none
        uint32_t sent = 0;      // samples since the start
    };
    std::vector<Run> runs;                 // by source
    VirtualModule* via = nullptr;          // whose links the samples go out on
};

void Streaming_Register(CommandTable& table);

// "KIND:CMD,OPT,INDEX[,PERIOD[,SAMPLES[,SIZE]]]"; `error` says what is wrong.
bool Streaming_ParseSource(const std::string& text, StreamSourceConfig& source, std::string& error);

// Forgets every subscription and stops every source (restart, shutdown).
void Streaming_Stop(VirtualModule& module);

}  // namespace vmodule

#endif
