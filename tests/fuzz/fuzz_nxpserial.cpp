// libFuzzer target for the LPC in-system-programming client's reading of the
// boot ROM: result lines, number lines, UU-encoded data lines and checksum
// replies. The input is a script and what the boot ROM says:
//   byte 0          the number of commands, 1 to 8 (low three bits + 1)
//   next bytes      one per command: which (value % 12) and its argument (value / 12)
//   the rest        the boot ROM's bytes, read by all the commands in turn
// The commands are those the recovery sends; Sync and a Read with echo on
// are left out, as they wait the line's transmission time of a fixed reply.
// Also decodes the first line of the boot ROM's bytes on its own.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzLog.h"
#include "FuzzStream.h"
#include "NXPSerial.h"

namespace {

enum Command {
    UNLOCK,
    SET_ECHO,
    SET_BAUD_RATE,
    PREPARE,
    ERASE,
    COPY_TO_FLASH,
    GET_DEVICE_ID,
    GET_PART_NUMBER,
    GET_BOOT_LOADER_VERSION,
    WRITE,
    READ,
    EXECUTE_FROM,
    COMMAND_COUNT
};
const uint32_t RATE = 115200;
const size_t MAX_COMMANDS = 8;

// A transfer of 4 to 1936 bytes: up to three checksum blocks of 20 lines.
uint32_t TransferCount(unsigned argument)
{
    return 4 * (1 + argument * 23);
}

bool KnownErrorText(const char* text)
{
    for (const char* known : NXPSerialClass::ERROR_TEXT)
        if (text == known)
            return true;
    return false;
}

void Run(NXPSerialClass& nxp, uint8_t command)
{
    unsigned argument = command / COMMAND_COUNT;
    uint8_t major = 0, minor = 0;
    uint64_t part = 0;
    switch (command % COMMAND_COUNT) {
    case UNLOCK: nxp.Unlock(); break;
    case SET_ECHO: nxp.SetEcho(argument % 2 == 1); break;
    case SET_BAUD_RATE: nxp.SetBaudRate(RATE); break;
    case PREPARE: nxp.Prepare(argument, 29); break;
    case ERASE: nxp.Erase(argument, 29); break;
    case COPY_TO_FLASH:
        nxp.CopyToFlash(argument * 4096, NXPSerialClass::WRITE_ADDRESS, 256u << (argument % 4 == 3 ? 4 : argument % 4));
        break;
    case GET_DEVICE_ID: nxp.GetDeviceID(); break;
    case GET_PART_NUMBER: nxp.GetPartNumber(&part); break;
    case GET_BOOT_LOADER_VERSION: nxp.GetBootLoaderVersion(&major, &minor); break;
    case WRITE: {
        std::vector<uint8_t> data(TransferCount(argument));
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7 + argument);
        nxp.Write(NXPSerialClass::WRITE_ADDRESS, static_cast<uint32_t>(data.size()), data.data());
        break;
    }
    case READ: {
        if (nxp.Echo())
            break;
        // Exactly the room asked for, so that a decoded line that overruns it shows.
        std::vector<uint8_t> data(TransferCount(argument));
        nxp.Read(0, static_cast<uint32_t>(data.size()), data.data());
        break;
    }
    case EXECUTE_FROM: nxp.ExecuteFrom(0x1000 * argument); break;
    }
}

// A line decoded into exactly the room it may use; what it gave encodes and
// decodes to the same bytes.
void CheckDecoding(const uint8_t* data, size_t size)
{
    const uint8_t* end = static_cast<const uint8_t*>(memchr(data, '\n', size));
    std::string line(reinterpret_cast<const char*>(data), end ? size_t(end - data) : size);
    if (line.empty())
        return;
    if (!KnownErrorText(NXPSerialClass::GetErrorText(line.c_str())))
        __builtin_trap();
    size_t room = NXPSerialClass::MAX_BYTES_PER_LINE;
    std::vector<uint8_t> decoded(room);
    size_t n = NXPSerialClass::uudecode(decoded.data(), room, line.c_str());
    if (n > room)
        __builtin_trap();
    decoded.resize(n);
    char encoded[2 * NXPSerialClass::MAX_BYTES_PER_LINE];
    if (NXPSerialClass::uuencode(encoded, decoded.data(), n) != n)
        __builtin_trap();
    std::vector<uint8_t> again(room);
    if (NXPSerialClass::uudecode(again.data(), room, encoded) != n)
        __builtin_trap();
    again.resize(n);
    if (again != decoded)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzLogIntoNothing(DEBUG_NXPSerial | DEBUG_NXPSerial_E | DEBUG_NXPSerial_SR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t commands = (data[0] & 7u) + 1;
    if (size < 1 + commands)
        return 0;
    const uint8_t* script = data + 1;
    const uint8_t* rom = script + commands;
    size_t romSize = size - 1 - commands;
    static_assert(MAX_COMMANDS == 8, "three bits of the first byte");

    NXPSerialClass nxp;
    if (nxp.Attach(FuzzStream::Create(rom, romSize), RATE) != aErrNone)
        __builtin_trap();
    for (size_t i = 0; i < commands; ++i)
        Run(nxp, script[i]);

    CheckDecoding(rom, romSize);
    return 0;
}
