#ifndef QUORVEL_SERIAL_SDPLOADER_H
#define QUORVEL_SERIAL_SDPLOADER_H

// The serial download protocol over the boot ROM's UART (a serial device
// node): the bytes of every report but its id, at 115200 bit/s, 8 data bits,
// no parity, one stop bit, raw. Answers arrive as the 4 security-mode bytes
// followed by the response.

#include <memory>
#include <string>

#include "SDPLoader_Interface.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader final : public SDPLoader_Interface {
public:
    // A write that keeps sending nothing is tried this often, 1 ms apart,
    // and then fails.
    static constexpr int WRITE_STALL_TRIES = 1000;
    // The line settles this long after opening; what came meanwhile is dropped.
    static constexpr unsigned SETTLE_MS = 1000;
    static constexpr size_t MAX_OFFSET = 15;

    explicit Serial_SDPLoader(const std::string& path);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    bool init() override;
    // The bytes after the report id; their number, or -1 when the line
    // failed or kept taking nothing.
    ssize_t writeData(const std::vector<uint8_t>& bytes) override;
    // Sleeps for the whole time-out, then takes what is there.
    ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) override;
    // When at least 4 x (offset + 2) bytes arrived: bytes offset + 4 to offset + 7.
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset, uint32_t& word) override;

private:
    std::unique_ptr<PrivateSerial_SDPLoader> p_;
};

#endif
