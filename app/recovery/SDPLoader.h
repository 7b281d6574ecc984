#ifndef QUORVEL_SDPLOADER_H
#define QUORVEL_SDPLOADER_H

// The client of the NXP i.MX RT1050 boot ROM's serial download protocol:
// checks that the ROM answers, writes a loader image into RAM and starts it,
// and reads the two unique-id fuse words. Commands are 16 bytes (type,
// address, format, data count, data, reserved; most significant byte first)
// sent after the report id 1, so 17 bytes in all; WRITE_FILE data follows in
// reports of id 2 and at most 1024 data bytes. Statuses are plain numbers
// (below); nothing throws. One thread drives a loader and its transport.
// Diagnostics go to the debug log under DEBUG_iMXSerial.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "SDPLoader_Interface.h"

namespace IMX1050 {
constexpr uint16_t VID = 0x1FC9;   // the boot ROM's USB HID identity
constexpr uint16_t PID = 0x0130;
constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000;
constexpr uint32_t CFG0_OFFSET = 0x410;   // unique-id fuse words
constexpr uint32_t CFG1_OFFSET = 0x420;
// Where a loader starts when its image names no start address.
constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
}  // namespace IMX1050

constexpr size_t MAX_COMMAND_BYTES = 17;   // report id and the 16-byte command
constexpr size_t MAX_READ_BYTES = 65;      // report id and 64 bytes
constexpr size_t MAX_WRITE_BYTES = 1024;   // data bytes per data report

class SDPLoader {
public:
    // Results of init, writeLoader and getFingerprint.
    enum Status : int {
        STATUS_OK = 0,
        STATUS_NO_TRANSPORT = 1,
        STATUS_NO_ANSWER = 2,          // the boot ROM did not answer
        STATUS_TALKED_DURING_DATA = 3, // it sent something while the data went out
        STATUS_NOT_COMPLETE = 4,       // WRITE_FILE did not end with the completion value
        STATUS_INIT_FAILED = 6,
        STATUS_NO_VALUE = 7,           // a register value could not be taken from the answer
    };

    static constexpr uint16_t ERROR_STATUS = 0x0505;
    static constexpr uint16_t READ_REGISTER = 0x0101;
    static constexpr uint16_t WRITE_FILE = 0x0404;
    static constexpr uint16_t JUMP_ADDRESS = 0x0B0B;
    static constexpr uint8_t FORMAT_32_BIT = 0x20;
    static constexpr uint8_t COMMAND_REPORT = 1;
    static constexpr uint8_t DATA_REPORT = 2;
    static constexpr uint32_t WRITE_COMPLETE = 0x88888888;
    static constexpr int ALIVE_TRIES = 5;
    static constexpr int READ_TIMEOUT_MS = 100;

    SDPLoader() = default;

    // Takes the transport over; false, leaving it with the caller, when it
    // is null or a transport is already set.
    bool setLoader(std::unique_ptr<SDPLoader_Interface>& transport);
    // STATUS_NO_TRANSPORT, STATUS_INIT_FAILED or STATUS_OK.
    int init();
    // Writes the loader to the load address: STATUS_OK, STATUS_NO_ANSWER,
    // STATUS_TALKED_DURING_DATA or STATUS_NOT_COMPLETE.
    int writeLoader(std::vector<uint8_t> loader, uint32_t address);
    // JUMP_ADDRESS; the answer is read and not examined.
    void startLoader(uint32_t address);
    // CFG0 into bits 0-31, CFG1 into bits 32-63 of value (OR-ed in):
    // STATUS_OK, STATUS_NO_ANSWER or STATUS_NO_VALUE.
    int getFingerprint(uint64_t& value);

    bool _isConnectionAlive();
    static void _createStatusPacket(std::vector<uint8_t>& report);
    static void _create4ByteReadRegisterPacket(std::vector<uint8_t>& report, uint32_t address);
    static void _createWriteFilePacket(std::vector<uint8_t>& report, uint32_t address, uint32_t count);
    static void _createJumpPacket(std::vector<uint8_t>& report, uint32_t address);
    static void _fillCommand(std::vector<uint8_t>& report);
    bool _expectSuccess(const std::vector<uint8_t>& answer);
    bool _expectResponse(const std::vector<uint8_t>& answer);
    static void _printBuffer(const std::vector<uint8_t>& bytes);

private:
    // A command report: id, type, address, format, count, data; zero-padded.
    static void _command(std::vector<uint8_t>& report, uint16_t type, uint32_t address, uint8_t format,
                         uint32_t count);
    // Sends a command report and reads the answer with the status read's
    // time-out, logging both.
    void _exchange(const std::vector<uint8_t>& report, std::vector<uint8_t>& answer);
    // READ_REGISTER of one word into a zeroed word: false when the answer holds none.
    bool _read_register(uint32_t address, uint32_t& word);

    std::unique_ptr<SDPLoader_Interface> transport_;
};

#endif
