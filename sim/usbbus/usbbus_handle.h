#ifndef QUORVEL_USBBUS_HANDLE_H
#define QUORVEL_USBBUS_HANDLE_H

// The stand-in's records behind libusb's opaque types, and what the
// synchronous calls (usbbus_libusb.cpp) share with event handling, hotplug
// and asynchronous transfers (usbbus_events.cpp).

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "usbbus_device.h"

struct libusb_context {
    int unused;
};

struct libusb_device {
    std::atomic<int> references{1};
    usbbus::DeviceConfig config;   // as listed; faults and logging read the file afresh
    uint8_t busNumber = 1;
    uint8_t address = 0;
};

struct libusb_device_handle {
    libusb_device* device = nullptr;
    std::mutex lock;                  // guards the claim
    int claimed = -1;                 // claimed interface number, or -1
    std::atomic<int> pipe{-1};        // the device program's byte pipe while claimed
    int claimLock = -1;               // flock()ed "<name>.claim" while claimed
    std::atomic<bool> inHalted{false};
    std::atomic<bool> outHalted{false};
};

namespace usbbus {

// The device's configuration as its file says now (as listed when detached).
DeviceConfig Config(const libusb_device* device);

// Names of the devices attached to the bus directory, in name order.
std::vector<std::string> DeviceNames(const std::string& dir);

// A new device record for a listed device file; null when the file cannot be read.
libusb_device* NewDevice(const std::string& dir, const std::string& name);

// The faults an IN transfer meets before it moves data: 0, or the libusb
// error it ends with (a halted endpoint, in_stall, in_error).
int InTransferFault(libusb_device_handle* handle, const DeviceConfig& config);

// The name of a transfer's outcome in the call log, as the synchronous
// transfers write theirs ("ok", "timeout", ...).
const char* TransferStatusName(enum libusb_transfer_status status);

}  // namespace usbbus

#endif
