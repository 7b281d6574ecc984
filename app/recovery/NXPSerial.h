#ifndef QUORVEL_NXPSERIAL_H
#define QUORVEL_NXPSERIAL_H

// The client of the NXP LPC17xx boot ROM's serial in-system-programming
// protocol: text commands ending in CR LF, decimal result codes on a line of
// their own, and data as UU-encoded lines with a byte-sum checksum after
// every 20 lines and after the last. The recovery reads the device serial
// number (the fingerprint) with it, unlocks, prepares and erases the flash,
// writes RAM, copies RAM to flash and starts the new firmware.
//
// Results are aErr codes. A command whose result line is not 0 gives
// aErrParam; a Write that cannot be brought through with two resends
// aErrTimeout; an unexpected checksum reply aErrIO. Nothing throws. One
// thread drives an object; its stream is not shared. Every diagnostic goes
// to the debug log: commands and errors under DEBUG_NXPSerial, waiting and
// echo under DEBUG_NXPSerial_E, the bytes sent and received under
// DEBUG_NXPSerial_SR.

#include <cstddef>
#include <cstdint>
#include <string>

#include "aError.h"
#include "aStream.h"

// One flash sector: start address, size, number.
struct NXPSector {
    uint32_t start;
    uint32_t size;
    uint32_t number;
};
// The LPC17xx's 512 KiB flash: 16 sectors of 4 KiB from 0, then 14 of
// 32 KiB from 0x10000; ended by the record {0xFFFFFFFF, 0, 30}.
extern const NXPSector NXP_LPC17XX_sectors[31];

class NXPSerialClass {
public:
    static constexpr int MAX_ERROR = 20;                    // "Unknown error" in ERROR_TEXT
    static constexpr float CRYSTAL_DEFAULT = 14.7456f;      // MHz, announced during Sync
    static constexpr size_t MAX_BYTES_PER_LINE = 45;        // data bytes per UU-encoded line
    static constexpr int LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3;                // one Write or Read: at most two resends
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000;   // RAM each chunk goes to before its copy
    static constexpr const char* LINE_END = "\r\n";
    static constexpr uint32_t UNLOCK_CODE = 23130;          // the U command's code, as published
    // Read attempts (1 ms apart while nothing arrives): a result or data
    // line, a checksum reply, and an echo or a fixed-length reply.
    static constexpr int LINE_ATTEMPTS = 100;
    static constexpr int CHECKSUM_ATTEMPTS = 2000;
    static constexpr int READ_ATTEMPTS = 100;
    // Extra wait of a fixed-length reply beyond its transmission time.
    static constexpr uint32_t RESPONSE_EXTRA_MS = 20;
    // The ISP result codes by value, as the chip maker names them.
    static const char* const ERROR_TEXT[MAX_ERROR + 1];

    NXPSerialClass() = default;
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // Opens the line (8 data bits, no parity, one stop bit) at the first of
    // 2400 ... 230400 bit/s not below the requested rate (above 230400:
    // 9600), closing an open one first.
    aErr Connect(const char* port, uint32_t rate);
    // Takes over a line that is open already (closing an open one first):
    // the stream is the object's from now on; rate is the rate it runs at,
    // which sets how long replies are awaited. aErrParam for an invalid
    // stream, which stays the caller's.
    aErr Attach(aStreamRef line, uint32_t rate);
    aErr Disconnect();
    // The opening handshake: "?", "Synchronized", the crystal frequency in kHz.
    aErr Sync();

    // Writes the text; with readEcho takes the echo of all but its last character.
    aErr Send(const std::string& text, bool readEcho);
    // Writes a command (after waitMs, when positive) and, while echo is on,
    // takes its echo up to its last character.
    aErr SendCommand(const std::string& command, int waitMs);
    // Reads until count characters matched the expected text; others are
    // dropped. At most 100 reads that find nothing. The last read's result.
    aErr GetEcho(const char* expected, size_t count, size_t* matched);
    // One line, "\r\n" included, NUL-terminated; a line feed as its very
    // first character is skipped. The last read's result.
    aErr GetLine(char* buffer, size_t size, size_t* length, int attempts);
    // A reply of known length (expected text given) or up to size - 1 bytes,
    // read after its transmission time; not NUL-terminated.
    aErr Response(char* buffer, size_t size, size_t* length, const char* expected, size_t expectedLength);
    // The position of the result digit in a result line of this length.
    size_t GetErrorIndex(size_t lineLength) const;
    // The name of the result code a line holds.
    static const char* GetErrorText(const char* line);

    aErr Unlock();
    aErr SetEcho(bool on);
    // Tells the boot ROM a new rate; the local line keeps its own.
    aErr SetBaudRate(uint32_t rate);
    aErr Prepare(uint32_t first, uint32_t last);
    aErr Erase(uint32_t first, uint32_t last);
    // flashAddress a multiple of 256; count 256, 512, 1024 or 4096.
    aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
    // Starts the chip at the address in Thumb mode; no reply is read.
    aErr ExecuteFrom(uint32_t address);
    // The device serial number: four words into DeviceId().
    aErr GetDeviceID();
    aErr GetPartNumber(uint64_t* partId);
    aErr GetBootLoaderVersion(uint8_t* major, uint8_t* minor);
    // count a non-zero multiple of 4.
    aErr Write(uint32_t address, uint32_t count, const uint8_t* data);
    aErr Read(uint32_t address, uint32_t count, uint8_t* data);

    // Milliseconds count bytes take at the rate, with room: (count x 9000 +
    // 18000) / rate + 1; 1 for a rate of 0.
    static uint32_t WAIT_TIME_MS(uint32_t count, uint32_t rate);
    static uint32_t sum(const uint8_t* bytes, size_t count);
    static char uuchar(uint8_t value);
    // One line of count (up to 45) bytes, NUL-terminated; the bytes consumed.
    static size_t uuencode(char* out, const uint8_t* bytes, size_t count);
    // The bytes of one line; 0 when they do not fit the room.
    static size_t uudecode(uint8_t* out, size_t room, const char* line);
    // The smallest copy size (256, 512, 1024, 4096) that holds count bytes.
    static uint32_t CopyLength(uint32_t count);
    // The sector holding the address; 30 for none.
    static uint32_t SectorFromAddress(uint32_t address);

    bool Echo() const { return echo; }
    uint32_t BaudRate() const { return baudRate; }
    const uint32_t* DeviceId() const { return deviceId; }

private:
    // The command, then its result line; aErrParam unless it shows 0.
    aErr _command(const std::string& command, const char* failureFormat);
    // Sends a command and reads its result line without examining it.
    aErr _query(const std::string& command);
    aErr _read_number(uint64_t* value);
    // Whether a result line holds the number 0 (the whole number at the
    // result digit, so 10 is not taken for 0).
    bool _shows_success(const char* line, size_t length) const;
    // Writes the text, logging it (and a failure).
    aErr _write(const std::string& text);
    // Takes the echo of all but the text's last character; how many matched.
    size_t _take_echo(const std::string& text);
    aErr _read_byte(uint8_t* byte);
    aErr _next_byte(uint8_t* byte, int& attempts);

    aStreamRef stream = nullptr;
    bool echo = true;
    uint32_t baudRate = 0;
    uint32_t deviceId[4] = {0, 0, 0, 0};
};

#endif
