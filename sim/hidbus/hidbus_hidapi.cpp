// The hidapi functions the i.MX boot ROM client calls, answered by the
// virtual HID bus instead of hidraw. Loaded with LD_PRELOAD these
// definitions take the place of hidapi's own; nothing else changes in the
// program that uses them.

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wchar.h>

#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hidbus_control.h"

// Stands in for hidapi with a virtual bus. Devices come from the ".hid" files in the directory
// named by QUORVEL_HIDBUS_DIR. hid_open connects a sequenced-packet socket to the first matching
// device's socket, and the handle wraps that descriptor. hid_write sends one packet per report and
// hid_read_timeout polls, then receives one packet, so report boundaries are packet boundaries.
// hid_enumerate builds a calloc'd linked list that hid_free_enumeration releases with free.
// hid_init, hid_exit and hid_error only return fixed values.
struct hid_device_ {
    int fd = -1;   // the device program's connection; one packet per report
};

extern "C" const char* quorvel_hidbus_version(void)
{
    return "quorvel-hidbus 1";
}

namespace {

// What one ".hid" file says; a key absent from the file leaves its field 0 or empty.
struct DeviceFile {
    std::string name;
    unsigned vendor = 0;
    unsigned product = 0;
    std::string serial;
};

// Cuts spaces, tabs and CRs from both ends; text that is all blanks gives an empty string.
std::string Trim(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// False only when the file cannot be opened. Lines without '=' and unknown keys are skipped, and a
// repeated key keeps its last value.
bool ReadDeviceFile(const std::string& dir, const std::string& name, DeviceFile& device)
{
    std::ifstream in(hidbus::DevicePath(dir, name));
    if (!in)
        return false;
    device.name = name;
    std::string line;
    while (std::getline(in, line)) {
        // Everything from '#' on is a comment, so a serial cannot contain '#'.
        line = line.substr(0, line.find('#'));
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = Trim(line.substr(0, equals));
        std::string value = Trim(line.substr(equals + 1));
        if (key == "vendor")
            device.vendor = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 0));
        else if (key == "product")
            device.product = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 0));
        else if (key == "serial")
            device.serial = value;
    }
    return true;
}

// The devices attached now, in name order.
std::vector<DeviceFile> ListDevices(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        const std::string suffix = hidbus::kDeviceSuffix;
        while (dirent* entry = readdir(d)) {
            std::string file = entry->d_name;
            // The name must be longer than the suffix, so a file named just ".hid" is skipped.
            if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(file.substr(0, file.size() - suffix.size()));
        }
        closedir(d);
    }
    // Sorting fixes the order, so hid_open's first match is the device whose name sorts first.
    std::sort(names.begin(), names.end());
    std::vector<DeviceFile> devices;
    for (const std::string& name : names) {
        DeviceFile device;
        // A file removed between readdir and the read is left out of the list.
        if (ReadDeviceFile(dir, name, device))
            devices.push_back(device);
    }
    return devices;
}

// A null serial matches any device. Otherwise each byte of the stored serial is widened to one
// wide character before the comparison.
bool SerialMatches(const DeviceFile& device, const wchar_t* serial)
{
    if (!serial)
        return true;
    std::wstring wanted(serial);
    return std::wstring(device.serial.begin(), device.serial.end()) == wanted;
}

int Connect(const std::string& path)
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The path and its terminating zero must fit in sun_path, else -1 is returned before any
    // socket is made.
    if (path.size() >= sizeof address.sun_path)
        return -1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SOCK_CLOEXEC keeps the connection from passing to programs started through exec.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

extern "C" {

int hid_init(void)
{
    return 0;
}

int hid_exit(void)
{
    return 0;
}

hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number)
{
    const char* dir = getenv(hidbus::kDirEnv);
    if (!dir)
        return nullptr;
    // Matches are tried in name order; a device whose socket refuses the connection is skipped for
    // the next match.
    for (const DeviceFile& device : ListDevices(dir)) {
        if (device.vendor != vendor_id || device.product != product_id || !SerialMatches(device, serial_number))
            continue;
        int fd = Connect(hidbus::SocketPath(dir, device.name));
        if (fd < 0)
            continue;
        // nothrow new lets a failed allocation come back as null through the C interface instead
        // of throwing.
        hid_device* handle = new (std::nothrow) hid_device_;
        if (!handle) {
            close(fd);
            return nullptr;
        }
        handle->fd = fd;
        return handle;
    }
    return nullptr;
}

// The devices with the ids (0 matches any), each with its socket as its
// device node: the node a program's permissions decide about, as hidraw's
// /dev/hidrawN is on a real system.
struct hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    const char* dir = getenv(hidbus::kDirEnv);
    if (!dir)
        return nullptr;
    struct hid_device_info* first = nullptr;
    struct hid_device_info** tail = &first;
    for (const DeviceFile& device : ListDevices(dir)) {
        // An id of zero matches any value.
        if ((vendor_id != 0 && device.vendor != vendor_id) || (product_id != 0 && device.product != product_id))
            continue;
        auto* info = static_cast<struct hid_device_info*>(calloc(1, sizeof(struct hid_device_info)));
        // If an allocation fails, the list built so far is returned.
        if (!info)
            break;
        std::wstring serial(device.serial.begin(), device.serial.end());
        info->path = strdup(hidbus::SocketPath(dir, device.name).c_str());
        info->serial_number = wcsdup(serial.c_str());
        info->vendor_id = static_cast<unsigned short>(device.vendor);
        info->product_id = static_cast<unsigned short>(device.product);
        *tail = info;
        tail = &info->next;
    }
    return first;
}

void hid_free_enumeration(struct hid_device_info* devices)
{
    while (devices) {
        struct hid_device_info* next = devices->next;
        free(devices->path);
        free(devices->serial_number);
        free(devices);
        devices = next;
    }
}

void hid_close(hid_device* device)
{
    if (!device)
        return;
    close(device->fd);
    delete device;
}

int hid_write(hid_device* device, const unsigned char* data, size_t length)
{
    // Empty reports and reports longer than kMaxReport are refused before anything is sent.
    if (!device || !data || length == 0 || length > hidbus::kMaxReport)
        return -1;
    // MSG_NOSIGNAL turns a send to a closed peer into -1 instead of a SIGPIPE.
    ssize_t sent = send(device->fd, data, length, MSG_NOSIGNAL);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

// One report per call: what the device program sent as one packet, cut to
// the caller's buffer. 0 when none came within the time (a negative time
// waits for ever); -1 once the device is gone.
int hid_read_timeout(hid_device* device, unsigned char* data, size_t length, int milliseconds)
{
    if (!device || !data)
        return -1;
    struct pollfd pfd = {device->fd, POLLIN, 0};
    int ready;
    // A signal restarts the wait with the full time again, so the total wait can exceed the time
    // asked for.
    do
        ready = poll(&pfd, 1, milliseconds < 0 ? -1 : milliseconds);
    while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return -1;
    if (ready == 0)
        return 0;
    unsigned char report[hidbus::kMaxReport];
    // The buffer holds the longest report; the sequenced-packet socket drops whatever part of a
    // packet does not fit.
    ssize_t got = recv(device->fd, report, sizeof report, 0);
    // recv returning 0 means the device program closed the connection.
    if (got <= 0)
        return -1;
    // Bytes beyond the caller's length are dropped, not kept for the next read.
    size_t n = std::min(static_cast<size_t>(got), length);
    memcpy(data, report, n);
    return static_cast<int>(n);
}

int hid_read(hid_device* device, unsigned char* data, size_t length)
{
    return hid_read_timeout(device, data, length, -1);
}

const wchar_t* hid_error(hid_device*)
{
    return nullptr;
}

}  // extern "C"
