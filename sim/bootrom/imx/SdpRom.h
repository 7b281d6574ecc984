#ifndef IMXROM_SDPROM_H
#define IMXROM_SDPROM_H

// The i.MX RT1050 boot ROM's serial download protocol, whatever carries it.
// A command is 16 bytes: type (2), address (4), format (1), data count (4),
// data (4), reserved (1), most significant byte first. Every answer starts
// with the 4-byte security mode; then the response: a status word, the
// register contents of READ_REGISTER, or the completion value 0x88888888
// once WRITE_FILE took all its data. After a JUMP_ADDRESS into loaded RAM
// the ROM is gone: the recovery loader it started runs until it ends (a
// reset), and the ROM answers again. The commands are rows of the table in
// SdpCommands.cpp.

#include <cstdint>
#include <map>
#include <string>

#include "ImxSettings.h"
#include "LoaderProcess.h"
#include "RomOptions.h"
#include "RomRecord.h"

namespace imxrom {

inline constexpr size_t kCommandSize = 16;

// How the ROM's answers reach the host: HID reports 3 and 4, or the same
// bytes on the UART.
class SdpPort {
public:
    virtual ~SdpPort() = default;
    virtual void SendSecurity(uint32_t mode) = 0;
    virtual void SendResponse(const std::string& bytes) = 0;
    // The processor left the ROM (the HID device leaves the bus) or came back.
    virtual void Leave() = 0;
    virtual void Return() = 0;
};

struct SdpRequest {
    uint16_t type = 0;
    uint32_t address = 0;
    uint8_t format = 0;
    uint32_t count = 0;
    uint32_t data = 0;
};

class SdpRom {
public:
    SdpRom(const ImxSettings& settings, const bootrom::RomFaults& faults, bootrom::RomRecord& record,
           LoaderProcess& loader);

    void SetPort(SdpPort* port) { port_ = port; }
    // A command's 16 bytes (HID report 1, or 16 bytes on the line).
    void Command(const std::string& bytes);
    // WRITE_FILE data (HID report 2, or the bytes on the line).
    void Data(const std::string& bytes);
    // Bytes of data WRITE_FILE still waits for; 0 when the next bytes are a command.
    uint32_t DataLeft() const { return dataLeft_; }
    // The recovery loader runs: the ROM hears nothing.
    bool Away() const { return loader_.Running(); }
    // The loader ended: the processor is back in its ROM.
    void LoaderEnded(int status);

    // What the command handlers use.
    const ImxSettings& Settings() const { return settings_; }
    const bootrom::RomFaults& Faults() const { return faults_; }
    void Note(const std::string& text) { record_.Event(text); }
    void Answer(const std::string& response);
    void AnswerWord(uint32_t word);  // a status or value, least significant byte first
    void BeginWrite(uint32_t address, uint32_t count);
    bool Loaded(uint32_t address) const;
    // JUMP_ADDRESS into loaded RAM: the security mode, then the loader.
    void Jump(uint32_t address);
    void SetStatus(uint32_t status) { status_ = status; }
    uint32_t Status() const { return status_; }

private:
    void EndWrite();

    const ImxSettings& settings_;
    const bootrom::RomFaults& faults_;
    bootrom::RomRecord& record_;
    LoaderProcess& loader_;
    SdpPort* port_ = nullptr;
    uint32_t status_ = kNoError;
    std::map<uint32_t, std::string> ram_;  // loaded pieces by start address
    uint32_t writeAddress_ = 0;
    uint32_t writeCount_ = 0;
    uint32_t dataLeft_ = 0;
    uint32_t dataPieces_ = 0;
    std::string written_;
};

struct SdpCommand {
    uint16_t type;
    const char* name;
    void (*run)(SdpRom& rom, const SdpRequest& request);
};
const SdpCommand* FindSdpCommand(uint16_t type);

std::string Hex8(uint32_t value);

}  // namespace imxrom

#endif
