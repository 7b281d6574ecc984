#ifndef IMXROM_IMXSETTINGS_H
#define IMXROM_IMXSETTINGS_H

// What the i.MX RT1050 boot ROM stand-in is: the port it is reached by (a
// UART on a pseudo-terminal, or its USB HID device on the virtual HID bus),
// its fuses, the recovery loader it becomes after JUMP_ADDRESS, its record and
// its fault switches.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "RomOptions.h"

namespace imxrom {

// The boot ROM's USB HID identity, as the chip maker publishes it.
inline constexpr unsigned kVendorId = 0x1FC9;
inline constexpr unsigned kProductId = 0x0130;
// Unique-id fuse words of the OCOTP controller.
inline constexpr uint32_t kFuseCfg0 = 0x401F4410;
inline constexpr uint32_t kFuseCfg1 = 0x401F4420;
// Security modes the ROM answers every command with.
inline constexpr uint32_t kOpenPart = 0x56787856;
inline constexpr uint32_t kClosedPart = 0x12343412;
// The end of a WRITE_FILE that took the data.
inline constexpr uint32_t kWriteComplete = 0x88888888;
// The status ERROR_STATUS reports when nothing went wrong.
inline constexpr uint32_t kNoError = 0xF0F0F0F0;
// HAB refused what it was asked to start.
inline constexpr uint32_t kHabFailure = 0x33333333;
// RAM the loader may go to (ITCM, DTCM, OCRAM).
struct RamRegion {
    uint32_t start;
    uint32_t size;
};
inline constexpr RamRegion kRam[] = {{0x00000000, 0x80000}, {0x20000000, 0x80000}, {0x20200000, 0x80000}};

struct ImxSettings {
    std::string link;                // with --line: a symbolic link to the pseudo-terminal
    bool line = false;               // reached by its UART
    std::string hidBus;              // reached by USB HID on this virtual HID bus
    std::string hidName = "imx-rom"; // its device name there
    uint32_t pace = 0;               // UART rate to pace at in bit/s; 0: no pacing
    uint32_t security = kOpenPart;
    std::array<uint32_t, 2> fuses = {0x0A1B2C3D, 0x4E5F6071};  // CFG0, CFG1
    // The recovery loader started by JUMP_ADDRESS: a virtual module on the
    // virtual USB bus.
    std::array<uint32_t, 4> fingerprint = {0x0A1B2C3D, 0x00000001, 0xDEADBEEF, 0x12345678};
    uint32_t loaderSerial = 0xDEADDEAD;
    std::string usbBus;              // default: $QUORVEL_USBBUS_DIR
    std::string loaderProgram;       // default: the virtual module program built beside this one
    std::vector<std::string> loaderArgs;
    std::string record;
};

std::vector<bootrom::OptionRow> ImxOptions(ImxSettings& settings, bootrom::RomFaults& faults);
std::vector<bootrom::FaultRow> ImxFaultRows();

}  // namespace imxrom

#endif
