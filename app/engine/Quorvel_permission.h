#ifndef QUORVEL_QUORVEL_PERMISSION_H
#define QUORVEL_QUORVEL_PERMISSION_H

// A device that is there but that this user may not open is reported as
// such, naming its node and pointing to the udev rules that grant access,
// instead of as missing or silent.

#include <cstdint>
#include <string>

#include "QuorvelDisplayInterface.h"

// What each kind of node is called in the message.
constexpr const char* DEVICE_KIND_USB_MODULE = "a Lumastrix module on USB";
constexpr const char* DEVICE_KIND_BOOT_ROM_HID = "a boot ROM on USB HID";
constexpr const char* DEVICE_KIND_SERIAL_PORT = "a serial port";

// One error line: the node, what it is, and where the udev rules are.
void _report_no_permission(QuorvelDisplayInterface& display, const std::string& node, const char* kind);
// The line for `node` when it exists and this user may not open it;
// false (and nothing shown) otherwise.
bool _report_if_denied(QuorvelDisplayInterface& display, const std::string& node, const char* kind);
// A line for every module on USB this user may not open (with the kernel
// driver's node of serialNumber, when not 0); how many there were.
int _report_denied_usb(QuorvelDisplayInterface& display, uint32_t serialNumber);

#endif
