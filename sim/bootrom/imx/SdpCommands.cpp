// The serial download protocol commands the ROM answers, one handler each.
// ERROR_STATUS reports the status of the last command; READ_REGISTER the
// fuse words (or loaded RAM); WRITE_FILE takes data into RAM and ends with
// the completion value; JUMP_ADDRESS starts what was loaded there.

#include <string>

#include "SdpRom.h"

namespace imxrom {

namespace {

constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kReadRegister = 0x0101;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kJumpAddress = 0x0B0B;
// What READ_REGISTER hands out at most (one HID response report).
constexpr uint32_t kMaxRead = 64;

bool InRam(uint32_t address, uint32_t count)
{
    for (const RamRegion& region : kRam)
        if (address >= region.start && address - region.start <= region.size &&
            count <= region.size - (address - region.start))
            return true;
    return false;
}

void ErrorStatus(SdpRom& rom, const SdpRequest&)
{
    rom.AnswerWord(rom.Status());
}

uint32_t Register(const SdpRom& rom, uint32_t address)
{
    if (address == kFuseCfg0)
        return rom.Settings().fuses[0];
    if (address == kFuseCfg1)
        return rom.Settings().fuses[1];
    return 0;
}

void ReadRegister(SdpRom& rom, const SdpRequest& request)
{
    if (request.count == 0 || request.count > kMaxRead || request.count % 4 != 0 || request.address % 4 != 0) {
        rom.SetStatus(kHabFailure);
        rom.Answer("");
        return;
    }
    std::string bytes;
    for (uint32_t at = 0; at < request.count; at += 4) {
        uint32_t value = Register(rom, request.address + at);
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>(value >> (8 * i));
    }
    rom.Note("read_register " + Hex8(request.address) + " = " + Hex8(Register(rom, request.address)));
    rom.SetStatus(kNoError);
    rom.Answer(bytes);
}

void WriteFile(SdpRom& rom, const SdpRequest& request)
{
    if (!InRam(request.address, request.count)) {
        rom.Note("write_file outside RAM refused");
        rom.SetStatus(kHabFailure);
        rom.AnswerWord(kHabFailure);
        return;
    }
    rom.SetStatus(kNoError);
    rom.BeginWrite(request.address, request.count);
}

void JumpAddress(SdpRom& rom, const SdpRequest& request)
{
    if (!rom.Loaded(request.address)) {
        rom.Note("jump " + Hex8(request.address) + ": nothing loaded there, refused");
        rom.SetStatus(kHabFailure);
        rom.AnswerWord(kHabFailure);
        return;
    }
    rom.Jump(request.address);
}

const SdpCommand kCommands[] = {
    {kErrorStatus, "ERROR_STATUS", ErrorStatus},
    {kReadRegister, "READ_REGISTER", ReadRegister},
    {kWriteFile, "WRITE_FILE", WriteFile},
    {kJumpAddress, "JUMP_ADDRESS", JumpAddress},
};

}  // namespace

const SdpCommand* FindSdpCommand(uint16_t type)
{
    for (const SdpCommand& command : kCommands)
        if (command.type == type)
            return &command;
    return nullptr;
}

}  // namespace imxrom
