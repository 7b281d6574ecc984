#ifndef LPCROM_LPCSETTINGS_H
#define LPCROM_LPCSETTINGS_H

// What the LPC17xx boot ROM stand-in is: its answers to the identification
// commands, its line, its record and flash dump, and its fault switches.

#include <array>
#include <cstdint>
#include <string>

#include "RomOptions.h"

namespace lpcrom {

// The ISP result codes the stand-in answers with.
enum IspCode : uint32_t {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_BLANK = 8,
    SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION = 9,
    COMPARE_ERROR = 10,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
};

// The unlock code of the U command, as the chip maker publishes it.
inline constexpr uint32_t kUnlockCode = 23130;

struct LpcSettings {
    std::string link;                    // symbolic link to the line's slave side; empty: none
    uint32_t pace = 0;                   // line rate to pace at in bit/s; 0: no pacing
    std::array<uint32_t, 4> serialWords = {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978};  // N
    uint32_t partId = 0x26013F37;        // J: an LPC1768
    uint32_t bootMajor = 4;              // K
    uint32_t bootMinor = 1;
    uint8_t flashFill = 0x00;            // the old firmware: anything but erased
    std::string record;                  // event record; empty: none
    std::string flashDump;               // the flash (512 KiB) is written here on G and at exit
};

// The option table for the program's command line; fills settings and faults.
std::vector<bootrom::OptionRow> LpcOptions(LpcSettings& settings, bootrom::RomFaults& faults);
std::vector<bootrom::FaultRow> LpcFaultRows();

}  // namespace lpcrom

#endif
