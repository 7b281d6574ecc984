// The ISP commands a host sends, one handler each, answered as the chip
// maker's manual describes for the LPC17xx: every command first gets its
// result code on a line of its own; N, J and K then send their values, W and
// R go on with their data. Unlock (U) guards erase, copy and go.

#include <string>
#include <vector>

#include "IspRom.h"

namespace lpcrom {

namespace {

// ISP numbers are decimal; false for anything else.
bool Numbers(const std::vector<std::string>& words, size_t count, std::vector<uint32_t>& values)
{
    // Callers pass the word count their table row requires, so words holds at least count entries
    // here; any extra words are left to the caller.
    values.clear();
    for (size_t i = 0; i < count; ++i) {
        uint64_t value = 0;
        // The digit check runs first, so anything but plain decimal digits is refused before
        // ParseUnsigned sees it; values above UINT32_MAX fail too.
        if (words[i].find_first_not_of("0123456789") != std::string::npos ||
            !bootrom::ParseUnsigned(words[i], UINT32_MAX, value))
            return false;
        values.push_back(static_cast<uint32_t>(value));
    }
    return true;
}

bool ValidSectors(uint32_t first, uint32_t last)
{
    // Sectors run from 0 to kSectorCount-1 and the range must not be reversed: P 3 5 passes, while
    // P 5 3 and P 0 30 answer INVALID_SECTOR.
    return first <= last && last < kSectorCount;
}

void Unlock(IspRom& rom, const std::vector<std::string>& words)
{
    std::vector<uint32_t> v;
    // A missing or non-numeric code answers INVALID_CODE here, not PARAM_ERROR, and once set the
    // unlock stays set for the rest of the session.
    if (!Numbers(words, 1, v) || v[0] != kUnlockCode) {
        rom.Answer(INVALID_CODE);
        return;
    }
    rom.Unlock();
    rom.Answer(CMD_SUCCESS);
}

void Echo(IspRom& rom, const std::vector<std::string>& words)
{
    std::vector<uint32_t> v;
    if (!Numbers(words, 1, v) || v[0] > 1) {
        rom.Answer(PARAM_ERROR);
        return;
    }
    if (v[0] == 1 && rom.Faults().Has("echo-stays-off")) {
        rom.Note("echo stays off (fault echo-stays-off)");
        rom.Answer(PARAM_ERROR);
        return;
    }
    // The echo of this A line was queued before the line was parsed, so it still reaches the host
    // even when echo is being turned off.
    rom.SetEcho(v[0] == 1);
    rom.Note(v[0] ? "echo on" : "echo off");
    rom.Answer(CMD_SUCCESS);
}

void BaudRate(IspRom& rom, const std::vector<std::string>& words)
{
    std::vector<uint32_t> v;
    if (!Numbers(words, 2, v) || v[0] == 0 || (v[1] != 1 && v[1] != 2)) {
        rom.Answer(PARAM_ERROR);
        return;
    }
    // The result is answered before the rate changes, so the host reads it at the old rate; from
    // then on Noise discards bytes not sent at v[0].
    rom.Answer(CMD_SUCCESS);
    rom.SetRate(v[0]);
}

void Prepare(IspRom& rom, const std::vector<std::string>& words)
{
    std::vector<uint32_t> v;
    if (!Numbers(words, 2, v)) {
        rom.Answer(PARAM_ERROR);
        return;
    }
    if (!ValidSectors(v[0], v[1])) {
        rom.Answer(INVALID_SECTOR);
        return;
    }
    // The flags stay set until a successful E or C protects every sector again.
    rom.Memory().Prepare(v[0], v[1]);
    rom.Answer(CMD_SUCCESS);
}

void Erase(IspRom& rom, const std::vector<std::string>& words)
{
    std::vector<uint32_t> v;
    if (!Numbers(words, 2, v)) {
        rom.Answer(PARAM_ERROR);
        return;
    }
    // Parameters are parsed before the lock is checked, so a malformed E answers PARAM_ERROR even
    // while locked.
    if (!rom.Unlocked()) {
        rom.Answer(CMD_LOCKED);
        return;
    }
    if (!ValidSectors(v[0], v[1])) {
        rom.Answer(INVALID_SECTOR);
        return;
    }
    if (!rom.Memory().Prepared(v[0], v[1])) {
        rom.Answer(SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
        return;
    }
    rom.Memory().Erase(v[0], v[1]);
    rom.Memory().Protect();
    rom.Answer(CMD_SUCCESS);
}

void CopyToFlash(IspRom& rom, const std::vector<std::string>& words)
{
    std::vector<uint32_t> v;
    if (!Numbers(words, 3, v)) {
        rom.Answer(PARAM_ERROR);
        return;
    }
    uint32_t flash = v[0], ram = v[1], count = v[2];
    LpcMemory& memory = rom.Memory();
    uint32_t code = CMD_SUCCESS;
    // The first failing check decides the code, in this order; e.g. C 65280 268436480 512 is
    // aligned and inside flash, starts in sector 15 and ends at 65791 in sector 16, so both
    // sectors must be prepared and all 512 bytes blank.
    if (!rom.Unlocked())
        code = CMD_LOCKED;
    else if (flash % 256 != 0)
        code = DST_ADDR_ERROR;
    else if (ram % 4 != 0)
        code = SRC_ADDR_ERROR;
    else if (count != 256 && count != 512 && count != 1024 && count != 4096)
        code = COUNT_ERROR;
    else if (!memory.InFlash(flash, count))
        code = DST_ADDR_NOT_MAPPED;
    else if (!memory.InRam(ram, count))
        code = SRC_ADDR_NOT_MAPPED;
    else if (!memory.Prepared(LpcMemory::SectorOf(flash), LpcMemory::SectorOf(flash + count - 1)))
        code = SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
    else if (!memory.Blank(flash, count))
        code = SECTOR_NOT_BLANK;  // flash bits only go from 1 to 0: unerased flash would be corrupted
    if (code == CMD_SUCCESS) {
        memory.Copy(flash, ram, count);
        memory.Protect();
    }
    rom.Answer(code);
}

// W and R: a word-aligned address and a non-zero multiple of 4 bytes, all
// where the command may reach. Answers the result; true when it is 0.
bool TransferArguments(IspRom& rom, const std::vector<std::string>& words, bool (*reachable)(IspRom&, uint32_t, uint32_t),
                       std::vector<uint32_t>& v)
{
    uint32_t code = CMD_SUCCESS;
    if (!Numbers(words, 2, v))
        code = PARAM_ERROR;
    else if (v[0] % 4 != 0)
        code = ADDR_ERROR;
    else if (v[1] == 0 || v[1] % 4 != 0)
        code = COUNT_ERROR;
    else if (!reachable(rom, v[0], v[1]))
        code = ADDR_NOT_MAPPED;
    // Every outcome is answered here, success included, so for R the result line goes out before
    // the first data block.
    rom.Answer(code);
    return code == CMD_SUCCESS;
}

void WriteRam(IspRom& rom, const std::vector<std::string>& words)
{
    std::vector<uint32_t> v;
    // W may only write the host's part of the RAM, from kRamUserBase up to kRamUserEnd, while R
    // may read any flash or RAM range.
    auto writable = [](IspRom& r, uint32_t address, uint32_t count) { return r.Memory().InUserRam(address, count); };
    if (TransferArguments(rom, words, writable, v))
        rom.BeginWrite(v[0], v[1]);
}

void ReadMemory(IspRom& rom, const std::vector<std::string>& words)
{
    std::vector<uint32_t> v;
    auto readable = [](IspRom& r, uint32_t address, uint32_t count) {
        return r.Memory().InFlash(address, count) || r.Memory().InRam(address, count);
    };
    if (TransferArguments(rom, words, readable, v))
        rom.BeginRead(v[0], v[1]);
}

void Go(IspRom& rom, const std::vector<std::string>& words)
{
    std::vector<uint32_t> v;
    // The table requires exactly two words, so words[1] exists; the address must be decimal and
    // the mode T or A.
    if (!Numbers(words, 1, v) || (words[1] != "T" && words[1] != "A")) {
        rom.Answer(PARAM_ERROR);
        return;
    }
    if (!rom.Unlocked()) {
        rom.Answer(CMD_LOCKED);
        return;
    }
    // The answer goes out before Start dumps the flash and stops the ROM listening.
    rom.Answer(CMD_SUCCESS);
    rom.Start(words[0] + " " + words[1]);
}

void SerialNumber(IspRom& rom, const std::vector<std::string>&)
{
    rom.Answer(CMD_SUCCESS);
    // Each serial word follows the result on its own line, in decimal.
    for (uint32_t word : rom.Settings().serialWords)
        rom.SendLine(std::to_string(word));
}

void PartId(IspRom& rom, const std::vector<std::string>&)
{
    rom.Answer(CMD_SUCCESS);
    rom.SendLine(std::to_string(rom.Settings().partId));
}

void BootVersion(IspRom& rom, const std::vector<std::string>&)
{
    rom.Answer(CMD_SUCCESS);
    rom.SendLine(std::to_string(rom.Settings().bootMajor));
    rom.SendLine(std::to_string(rom.Settings().bootMinor));
}

}  // namespace

const std::vector<IspCommand>& IspCommands()
{
    // Built once on first use; each row's minimum equals its maximum, so Command answers
    // PARAM_ERROR for any other word count before a handler runs.
    static const std::vector<IspCommand> commands = {
        {'U', 1, 1, Unlock},      {'A', 1, 1, Echo},          {'B', 2, 2, BaudRate},
        {'P', 2, 2, Prepare},     {'E', 2, 2, Erase},         {'C', 3, 3, CopyToFlash},
        {'W', 2, 2, WriteRam},    {'R', 2, 2, ReadMemory},    {'G', 2, 2, Go},
        {'N', 0, 0, SerialNumber}, {'J', 0, 0, PartId},       {'K', 0, 0, BootVersion},
    };
    return commands;
}

}  // namespace lpcrom
