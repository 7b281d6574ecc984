#ifndef QUORVEL_HID_SDPLOADER_H
#define QUORVEL_HID_SDPLOADER_H

// The serial download protocol over the boot ROM's USB HID device, through
// hidapi. Reports: 1 a command and 2 data (to the ROM), 3 the 4-byte
// security mode and 4 the 64-byte response (from it).

#include <cstdint>
#include <string>
#include <vector>

#include "SDPLoader_Interface.h"

struct hid_device_;

class HID_SDPLoader final : public SDPLoader_Interface {
public:
    static constexpr uint8_t SECURITY_REPORT = 3;
    static constexpr size_t SECURITY_REPORT_BYTES = 5;   // id and the 4-byte security mode
    // A whole answer: the security report, then the response report.
    static constexpr size_t ANSWER_BYTES = 70;
    static constexpr size_t MAX_OFFSET = 15;

    HID_SDPLoader(uint16_t vendorId, uint16_t productId) : vendorId_(vendorId), productId_(productId) {}
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    // The device nodes of the HID devices with these ids ("/dev/hidraw3"),
    // found without opening them: when init fails, they tell whether the
    // boot ROM is absent or may not be opened.
    static std::vector<std::string> DeviceNodes(uint16_t vendorId, uint16_t productId);

    bool init() override;
    ssize_t writeData(const std::vector<uint8_t>& bytes) override;
    // Reads report after report, each waiting up to the time-out, until one
    // does not come.
    ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) override;
    // Only from a whole answer (exactly ANSWER_BYTES): the response's bytes
    // offset + 6 to offset + 9.
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset, uint32_t& word) override;

private:
    hid_device_* device_ = nullptr;
    bool initialised_ = false;
    uint16_t vendorId_;
    uint16_t productId_;
};

#endif
