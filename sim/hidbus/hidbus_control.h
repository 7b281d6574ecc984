#ifndef QUORVEL_HIDBUS_CONTROL_H
#define QUORVEL_HIDBUS_CONTROL_H

// The control side of the virtual HID bus: where a bus lives and how a
// program (a boot ROM stand-in, a test) attaches a HID device to it.
// Header-only so that any program can use it without linking the stand-in.
//
// A bus is a directory named by $QUORVEL_HIDBUS_DIR. Each device is a file
// "<name>.hid" of "key = value" lines (vendor, product, serial; see
// README.md) and a UNIX sequenced-packet socket "<name>.sock" on which the
// device's program accepts one connection per hid_open. Every packet is one
// report, its report id first, in either direction.

#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace hidbus {

inline constexpr const char* kDirEnv = "QUORVEL_HIDBUS_DIR";
inline constexpr const char* kDeviceSuffix = ".hid";
inline constexpr const char* kSocketSuffix = ".sock";
// The longest report either side passes: a report id and 1024 bytes.
inline constexpr size_t kMaxReport = 1025;

inline std::string DevicePath(const std::string& dir, const std::string& name)
{
    return dir + "/" + name + kDeviceSuffix;
}
inline std::string SocketPath(const std::string& dir, const std::string& name)
{
    return dir + "/" + name + kSocketSuffix;
}

// Attaches (or re-configures) a device: written under a temporary name and
// renamed into place, so hid_open never reads half a file.
inline bool WriteDevice(const std::string& dir, const std::string& name, const std::string& text)
{
    std::string path = DevicePath(dir, name);
    std::string temp = path + ".tmp";
    FILE* f = fopen(temp.c_str(), "w");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = fclose(f) == 0 && ok;
    return ok && rename(temp.c_str(), path.c_str()) == 0;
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
    std::string path = SocketPath(dir, name);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace hidbus

#endif
