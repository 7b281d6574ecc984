#ifndef QUORVEL_SDPLOADER_INTERFACE_H
#define QUORVEL_SDPLOADER_INTERFACE_H

// A transport of the i.MX serial download protocol: USB HID (HID_SDPLoader)
// or a UART (Serial_SDPLoader). Everything sent starts with a report id
// (1 for a command, 2 for data); what comes back is the boot ROM's security
// mode and its response, in the transport's own framing, which only the
// transport knows how to take a value from.

#include <sys/types.h>

#include <cstdint>
#include <vector>

class SDPLoader_Interface {
public:
    virtual ~SDPLoader_Interface() = default;
    // True when the transport is open.
    virtual bool init() = 0;
    // Sends the bytes (report id first); the number sent, negative on failure.
    virtual ssize_t writeData(const std::vector<uint8_t>& bytes) = 0;
    // Appends what arrives within the time-out; the number appended.
    virtual ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) = 0;
    // ORs the response word at offset (least significant byte first) into
    // word; false when the bytes received hold none.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset, uint32_t& word) = 0;
};

#endif
