#ifndef VMODULE_STORESLOTS_H
#define VMODULE_STORESLOTS_H

// Store slots (command 4): numbered slots in numbered stores, files kept on
// the module. A host asks a slot's capacity (sub-command 1) and size (2),
// opens it for reading (3) or writing (4, which empties it) and gets a
// handle, reads (6) or writes (7) it in chunks of up to 25 bytes, each
// written chunk answered with the 8-bit sum of its bytes, and closes it (8).
// Requests 1 to 4 carry store and slot, 6 to 8 the handle; an error reply
// has 0x80 added to byte 1 and an aErr code after the echoed bytes.
//
// Handles belong to the module (up to kSlotHandles open at once); one left
// open by a link that is gone is taken back when a handle is needed.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace vmodule {

class CommandTable;
class VirtualModule;

constexpr size_t kSlotHandles = 4;

// One store: slots numbered 0 .. slots-1, each of capacity bytes.
struct StoreConfig {
    uint8_t store = 0;
    uint16_t slots = 4;
    uint16_t capacity = 4096;
};

struct SlotState {
    struct Handle {
        bool open = false;
        bool writing = false;
        uint8_t store = 0;
        uint8_t slot = 0;
        size_t position = 0;      // next byte read
        uint32_t chunks = 0;      // chunks written since the open
        VirtualModule* via = nullptr;   // whose link opened it
        int link = 0;
    };
    std::map<std::pair<uint8_t, uint8_t>, std::string> contents;   // by (store, slot)
    std::array<Handle, kSlotHandles> handles;
};

void StoreSlots_Register(CommandTable& table);

// "STORE:SLOTS,CAPACITY"; `error` says what is wrong.
bool StoreSlots_ParseStore(const std::string& text, StoreConfig& store, std::string& error);

}  // namespace vmodule

#endif
