/*
 * Holds flash, RAM and one prepare flag per sector in plain vectors, flash addressed from 0 and
 * RAM offset by kRamBase. The range checks (InFlash, InRam, InUserRam, and sector numbers below
 * kSectorCount) are separate from the accessors: Erase, Blank, WriteRam, Read and Copy index the
 * vectors directly, so callers check ranges first, as the ISP handlers do. Prepare marks sectors,
 * Prepared tests them, and Protect clears them all.
 */
#include "LpcMemory.h"

#include <algorithm>

namespace lpcrom {

LpcMemory::LpcMemory(uint8_t flashFill) : flash_(kFlashSize, flashFill), ram_(kRamSize, 0), prepared_(kSectorCount)
{
}

uint32_t LpcMemory::SectorStart(uint32_t sector)
{
    if (sector <= kSmallSectors)
        return sector * kSmallSectorSize;
    return kSmallSectors * kSmallSectorSize + (sector - kSmallSectors) * kLargeSectorSize;
}

uint32_t LpcMemory::SectorSize(uint32_t sector)
{
    return sector < kSmallSectors ? kSmallSectorSize : kLargeSectorSize;
}

uint32_t LpcMemory::SectorOf(uint32_t address)
{
    // A linear search over the sectors; 0x80000 or any higher address gives kSectorCount.
    for (uint32_t sector = 0; sector < kSectorCount; ++sector)
        if (address >= SectorStart(sector) && address - SectorStart(sector) < SectorSize(sector))
            return sector;
    return kSectorCount;
}

void LpcMemory::Prepare(uint32_t first, uint32_t last)
{
    for (uint32_t sector = first; sector <= last; ++sector)
        prepared_[sector] = true;
}

bool LpcMemory::Prepared(uint32_t first, uint32_t last) const
{
    for (uint32_t sector = first; sector <= last; ++sector)
        if (!prepared_[sector])
            return false;
    return true;
}

void LpcMemory::Protect()
{
    std::fill(prepared_.begin(), prepared_.end(), false);
}

void LpcMemory::Erase(uint32_t first, uint32_t last)
{
    // The range runs from the start of first to the end of last, so E 16 17 sets bytes 65536 to
    // 131071, 65536 bytes in all, to kErased.
    std::fill(flash_.begin() + SectorStart(first), flash_.begin() + SectorStart(last) + SectorSize(last), kErased);
}

bool LpcMemory::Blank(uint32_t address, uint32_t count) const
{
    return std::all_of(flash_.begin() + address, flash_.begin() + address + count,
                       [](uint8_t b) { return b == kErased; });
}

bool LpcMemory::InUserRam(uint32_t address, uint32_t count) const
{
    // The range may end exactly at kRamUserEnd; one byte more fails.
    return address >= kRamUserBase && address <= kRamUserEnd && count <= kRamUserEnd - address;
}

bool LpcMemory::InFlash(uint32_t address, uint32_t count) const
{
    return address <= kFlashSize && count <= kFlashSize - address;
}

bool LpcMemory::InRam(uint32_t address, uint32_t count) const
{
    return address >= kRamBase && address - kRamBase <= kRamSize && count <= kRamSize - (address - kRamBase);
}

void LpcMemory::WriteRam(uint32_t address, const std::string& bytes)
{
    std::copy(bytes.begin(), bytes.end(), ram_.begin() + (address - kRamBase));
}

std::string LpcMemory::Read(uint32_t address, uint32_t count) const
{
    if (InFlash(address, count))
        return std::string(flash_.begin() + address, flash_.begin() + address + count);
    return std::string(ram_.begin() + (address - kRamBase), ram_.begin() + (address - kRamBase) + count);
}

void LpcMemory::Copy(uint32_t flashAddress, uint32_t ramAddress, uint32_t count)
{
    std::copy(ram_.begin() + (ramAddress - kRamBase), ram_.begin() + (ramAddress - kRamBase) + count,
              flash_.begin() + flashAddress);
}

}  // namespace lpcrom
