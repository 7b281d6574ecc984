#ifndef VMODULE_FACTORYDATA_H
#define VMODULE_FACTORYDATA_H

// Factory data (command 94): a small data block per selector (0..15),
// written at manufacture. Byte 1 of a request holds the selector in its low
// four bits, 0x40 on the first frame of a transfer and 0x10 on a write; a
// read frame is answered with up to 26 bytes of the block (a full frame of
// 28: more follow), a write frame's bytes are taken and answered 94, sel.
// The transfer ends with 94, 0x20 and the byte count (2 bytes, big-endian),
// which must match what moved; only then does a write replace the block.
// An error reply has 0x80 added to byte 1 and an aErr code in byte 2. Each
// link has its own transfer in progress.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace vmodule {

class CommandTable;

constexpr size_t kFactorySelectors = 16;
constexpr size_t kMaxFactoryData = 1024;

struct FactoryState {
    std::array<std::string, kFactorySelectors> blocks;
    struct Transfer {
        bool active = false;
        bool writing = false;
        uint8_t selector = 0;
        size_t position = 0;   // bytes read so far
        std::string pending;   // bytes written so far
    };
    std::map<int, Transfer> transfers;   // by link id
};

void FactoryData_Register(CommandTable& table);

}  // namespace vmodule

#endif
