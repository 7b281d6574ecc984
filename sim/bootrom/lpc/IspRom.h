#ifndef LPCROM_ISPROM_H
#define LPCROM_ISPROM_H

// The LPC17xx boot ROM's in-system-programming dialogue on one line:
// autobaud synchronisation ("?", "Synchronized", the crystal frequency),
// then text commands answered by result codes, with the data of W and R as
// UU-encoded lines and a checksum after every 20 lines and after the last.
// Echo is on after reset. The commands themselves are rows of the table in
// IspCommands.cpp; this class keeps the phases, the echo, the line rate the
// host synchronised at, and what the commands share.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "LinePacer.h"
#include "LpcMemory.h"
#include "LpcSettings.h"
#include "PtyPort.h"
#include "RomOptions.h"
#include "RomRecord.h"

namespace lpcrom {

inline constexpr size_t kLinesPerChecksum = 20;
inline constexpr size_t kMaxLine = 256;

class IspRom {
public:
    IspRom(const LpcSettings& settings, const bootrom::RomFaults& faults, bootrom::PtyPort& port,
           bootrom::RomRecord& record);

    // The host's bytes, as they were read from the line.
    void Receive(const std::string& bytes);
    // Writes the flash to the flash-dump file, whole (written aside, then
    // renamed into place). True without a file.
    bool DumpFlash(std::string& error) const;

    // What the command handlers use.
    const LpcSettings& Settings() const { return settings_; }
    const bootrom::RomFaults& Faults() const { return faults_; }
    LpcMemory& Memory() { return memory_; }
    bool Unlocked() const { return unlocked_; }
    void Unlock() { unlocked_ = true; }
    void SetEcho(bool on) { echo_ = on; }
    // The host will talk at this rate from now on (B).
    void SetRate(uint32_t rate) { syncedRate_ = rate; }
    void Answer(uint32_t code);
    void SendLine(const std::string& text);
    void BeginWrite(uint32_t address, uint32_t count);
    void BeginRead(uint32_t address, uint32_t count);
    // G: the chip leaves the boot ROM and runs its firmware.
    void Start(const std::string& how);
    void Note(const std::string& text) { record_.Event(text); }
    // Characters the line carried so far, from the host and to it (echo
    // included): what a benchmark compares the host's time with.
    uint64_t FromHost() const { return fromHost_; }
    uint64_t ToHost() const { return toHost_; }

private:
    enum class Phase { Unsynced, SyncEcho, Crystal, Commands, WriteData, ReadAck, Running };

    void Byte(char c);
    void Line(std::string line);
    void Command(const std::string& line);
    void WriteLine(const std::string& line);
    void WriteChecksum(const std::string& line);
    void ReadAck(const std::string& line);
    void SendReadBlock();
    void Send(const std::string& bytes);
    void FlushEcho();
    bool Noise(size_t count);

    const LpcSettings& settings_;
    const bootrom::RomFaults& faults_;
    bootrom::PtyPort& port_;
    bootrom::RomRecord& record_;
    bootrom::LinePacer pacer_;
    LpcMemory memory_;

    Phase phase_ = Phase::Unsynced;
    bool echo_ = true;
    bool unlocked_ = false;
    uint32_t syncedRate_ = 0;
    std::string line_;
    std::string echoed_;        // echo of the bytes received, not sent yet
    bool lineTooLong_ = false;
    std::map<char, uint32_t> uses_;  // commands received, by letter, for the refuse fault
    uint32_t checksums_ = 0;         // data checksums received over the run, for the resend fault
    uint64_t ignored_ = 0;           // bytes after G
    uint64_t noise_ = 0;             // bytes at a rate the ROM is not synchronised at
    uint64_t fromHost_ = 0;
    uint64_t toHost_ = 0;

    // W and R in progress.
    struct Transfer {
        uint32_t address = 0;
        uint32_t count = 0;
        uint32_t position = 0;   // bytes taken (W) or sent (R)
        uint32_t accepted = 0;   // start of the current block of lines
        size_t lines = 0;        // lines of the current block
        bool checksumNext = false;
        std::string taken;       // W: the bytes of the current block
    } transfer_;
};

// The handler of each command letter (IspCommands.cpp). Parameters are the
// words after the letter.
struct IspCommand {
    char letter;
    size_t minParams;
    size_t maxParams;
    void (*run)(IspRom& rom, const std::vector<std::string>& params);
};
const std::vector<IspCommand>& IspCommands();

}  // namespace lpcrom

#endif
