#ifndef LPCROM_LPCMEMORY_H
#define LPCROM_LPCMEMORY_H

// The LPC17xx memories an ISP session touches: 512 KiB of flash in 30
// sectors (16 of 4 KiB, then 14 of 32 KiB) that must be prepared before an
// erase or a copy and erased before a copy writes them, and the local SRAM
// that W writes and C copies from. The ROM's own work area at the bottom of
// the SRAM is not the host's to write.

#include <cstdint>
#include <string>
#include <vector>

namespace lpcrom {

inline constexpr uint32_t kFlashSize = 0x80000;
inline constexpr uint32_t kSectorCount = 30;
inline constexpr uint32_t kSmallSectors = 16;
inline constexpr uint32_t kSmallSectorSize = 0x1000;
inline constexpr uint32_t kLargeSectorSize = 0x8000;
inline constexpr uint32_t kRamBase = 0x10000000;
inline constexpr uint32_t kRamSize = 0x8000;
inline constexpr uint32_t kRamUserBase = 0x10000200;   // below: the ISP's own variables
inline constexpr uint32_t kRamUserEnd = kRamBase + kRamSize - 32;  // top: the flash routines' stack
inline constexpr uint8_t kErased = 0xFF;

class LpcMemory {
public:
    explicit LpcMemory(uint8_t flashFill);

    static uint32_t SectorStart(uint32_t sector);
    static uint32_t SectorSize(uint32_t sector);
    // kSectorCount for an address outside the flash.
    static uint32_t SectorOf(uint32_t address);

    void Prepare(uint32_t first, uint32_t last);
    bool Prepared(uint32_t first, uint32_t last) const;
    // A successful erase or copy protects every sector again.
    void Protect();
    void Erase(uint32_t first, uint32_t last);
    bool Blank(uint32_t address, uint32_t count) const;

    bool InUserRam(uint32_t address, uint32_t count) const;
    bool InFlash(uint32_t address, uint32_t count) const;
    bool InRam(uint32_t address, uint32_t count) const;
    void WriteRam(uint32_t address, const std::string& bytes);
    // From flash or RAM, whichever holds the range (InFlash or InRam first).
    std::string Read(uint32_t address, uint32_t count) const;
    void Copy(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);

    const std::vector<uint8_t>& Flash() const { return flash_; }

private:
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    std::vector<bool> prepared_;
};

}  // namespace lpcrom

#endif
