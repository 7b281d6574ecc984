/*
 * Carries serial download protocol traffic as hidapi reports. init starts hidapi and opens the
 * first device with the two ids; writeData and readData move reports and echo them through
 * LineEcho; getDataFromBuffer pulls a word out of a whole answer gathered by one readData call.
 * The destructor undoes only what init did.
 */
#include "HID_SDPLoader.h"

#include <hidapi.h>

#include <cstring>

#include "LineEcho.h"
#include "Log.h"
#include "SDPLoader.h"

HID_SDPLoader::~HID_SDPLoader()
{
    if (device_)
        hid_close(device_);
    if (initialised_)
        hid_exit();
}

std::vector<std::string> HID_SDPLoader::DeviceNodes(uint16_t vendorId, uint16_t productId)
{
    std::vector<std::string> nodes;
    hid_device_info* found = hid_enumerate(vendorId, productId);
    for (const hid_device_info* device = found; device; device = device->next)
        if (device->path)
            nodes.push_back(device->path);
    hid_free_enumeration(found);
    return nodes;
}

bool HID_SDPLoader::init()
{
    // init may run again: hidapi is started each time, but an already open device is kept.
    initialised_ = hid_init() == 0;
    if (initialised_ && !device_)
        device_ = hid_open(vendorId_, productId_, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(device_));
    return device_ != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& bytes)
{
    if (!device_)
        return -1;
    LineEcho::Sent(bytes.data(), bytes.size());
    return hid_write(device_, bytes.data(), bytes.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& bytes, int timeoutMs)
{
    if (!device_)
        return 0;
    ssize_t total = 0;
    uint8_t report[MAX_READ_BYTES];
    memset(report, 0, sizeof report);
    int n;
    while ((n = hid_read_timeout(device_, report, sizeof report, timeoutMs)) > 0) {
        // The security report is cut to 5 bytes; with a 65-byte response report (its id and 64
        // bytes), a whole answer is 5 + 65 = 70.
        size_t keep = report[0] == SECURITY_REPORT ? SECURITY_REPORT_BYTES : static_cast<size_t>(n);
        LineEcho::Received(report, static_cast<size_t>(n));
        LineEcho::Flush();  // one line per report
        bytes.insert(bytes.end(), report, report + keep);
        total += static_cast<ssize_t>(keep);
        memset(report, 0, sizeof report);
    }
    return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset, uint32_t& word)
{
    if (bytes.size() != ANSWER_BYTES || offset > MAX_OFFSET)
        return false;
    // Little-endian, after the 5-byte security part and the response's id (5 + 1 = 6): bytes 78 56
    // 34 12 give 0x12345678. Bits are ORed in, so word must start at 0.
    for (size_t i = 0; i < 4; ++i)
        word |= uint32_t{bytes[offset + 6 + i]} << (8 * i);
    return true;
}
