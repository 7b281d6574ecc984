#ifndef _aDeviceAccess_H_
#define _aDeviceAccess_H_

#include <stdbool.h>
#include <stdint.h>

// Telling "not there" from "there, but this user may not open it". A module
// on USB, a boot ROM's HID node or a serial port that the system's device
// permissions keep from an ordinary user looks, to every open call, like a
// device that is absent or silent; these calls find such nodes so that the
// caller can name them.

// A device node path: "/dev/bus/usb/001/004", "/dev/lumastrix.40F5849A".
#define aDEVICE_NODE_SIZE 256

// Called once per node found; return false to stop.
typedef bool (*aDeviceNodeCallback)(const char* node, void* reference);

// True when the path exists and this process (by its effective user and
// groups) may not open it for reading and writing. False for a path that is
// absent or may be opened. The node is not opened.
bool aDeviceAccess_Denied(const char* path);

// The modules on USB that this process may not open: every device with the
// maker's identity whose opening libusb refuses for lack of permission (its
// usbfs node, "/dev/bus/usb/BBB/DDD"), and, when serialNumber is not 0, the
// kernel driver's node for that serial number when it exists but may not be
// opened. Returns how many nodes were reported (at most 255).
uint8_t aDeviceAccess_EnumerateDeniedUSB(uint32_t serialNumber, aDeviceNodeCallback callback, void* reference);

#endif
