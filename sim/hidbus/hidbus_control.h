#ifndef QUORVEL_HIDBUS_CONTROL_H
#define QUORVEL_HIDBUS_CONTROL_H

// The control side of the virtual HID bus: where a bus lives and how a
// program (a boot ROM stand-in, a test) attaches a HID device to it.
// Header-only so that any program can use it without linking the stand-in;
// it shares the virtual USB bus's file and socket helpers.
//
// A bus is a directory named by $QUORVEL_HIDBUS_DIR. Each device is a file
// "<name>.hid" of "key = value" lines (vendor, product, serial; see
// README.md) and a UNIX sequenced-packet socket "<name>.sock" on which the
// device's program accepts one connection per hid_open. Every packet is one
// report, its report id first, in either direction.

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "usbbus_control.h"

namespace hidbus {

inline constexpr const char* kDirEnv = "QUORVEL_HIDBUS_DIR";
inline constexpr const char* kDeviceSuffix = ".hid";
// The longest report either side passes: a report id and 1024 bytes.
inline constexpr size_t kMaxReport = 1025;

inline std::string DevicePath(const std::string& dir, const std::string& name)
{
    return dir + "/" + name + kDeviceSuffix;
}
inline std::string SocketPath(const std::string& dir, const std::string& name)
{
    return dir + "/" + name + usbbus::kSocketSuffix;
}

// Attaches (or re-configures) a device: written under a temporary name and
// renamed into place, so hid_open never reads half a file.
inline bool WriteDevice(const std::string& dir, const std::string& name, const std::string& text)
{
    return usbbus::WriteFileAtomically(DevicePath(dir, name), text);
}

// Detaches a device: later hid_open calls no longer find it. An open
// handle keeps its connection until the device's program closes it.
inline bool RemoveDevice(const std::string& dir, const std::string& name)
{
    return unlink(DevicePath(dir, name).c_str()) == 0;
}

// The listening socket of a device. Returns the descriptor or -1.
inline int ListenDevice(const std::string& dir, const std::string& name)
{
    return usbbus::ListenSocket(SocketPath(dir, name), SOCK_SEQPACKET);
}

}  // namespace hidbus

#endif
