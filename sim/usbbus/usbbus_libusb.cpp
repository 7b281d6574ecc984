// The libusb functions the USB transport and USB discovery call, answered by
// the virtual bus instead of hardware. Loaded with LD_PRELOAD these
// definitions take the place of libusb's own; nothing else changes in the
// program that uses them.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "usbbus_control.h"
#include "usbbus_device.h"
#include "usbbus_handle.h"

using usbbus::Counted;
using usbbus::DeviceConfig;

// Answers libusb's synchronous calls from a directory of device files instead of from hardware.
// Each listing reads the bus directory afresh and builds one reference-counted record per readable
// device file, numbered by its position. Descriptors and strings come from the device's current
// file, or from the listed copy once that file is gone. Claiming an interface takes an exclusive
// flock on a per-device claim file and connects a Unix stream socket to the device's program; bulk
// and interrupt transfers then move bytes over that socket until release or close. Injected faults
// are taken from the bus before any data moves, and most calls append a line to the device's call
// log.
extern "C" const char* quorvel_usbbus_version(void)
{
    return "quorvel-usbbus 1";
}

namespace usbbus {

// A fresh read wins, so a change to the file shows on the very next call; the record's
// listing-time copy is used only when CurrentConfig fails.
DeviceConfig Config(const libusb_device* device)
{
    DeviceConfig config;
    if (CurrentConfig(device->config.dir, device->config.name, &config))
        return config;
    return device->config;   // detached: it still looks as it did
}

// The record starts with one reference, owned by the list that libusb_get_device_list returns;
// busNumber stays 1 and the caller assigns the address.
libusb_device* NewDevice(const std::string& dir, const std::string& name)
{
    // The file is parsed again only when it changed: listing a bus is cheap
    // on hardware, and the stand-in should not make it dear.
    libusb_device* device = new libusb_device();
    if (!CurrentConfig(dir, name, &device->config)) {
        delete device;   // removed while we looked
        return nullptr;
    }
    return device;
}

std::vector<std::string> DeviceNames(const std::string& dir)
{
    std::vector<std::string> names;
    // A bus directory that is unset or cannot be opened yields an empty list.
    DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (!d)
        return names;
    const std::string suffix = kDeviceSuffix;
    while (struct dirent* entry = readdir(d)) {
        std::string file = entry->d_name;
        // The name must be strictly longer than the suffix: with suffix S, a file named "pumpS"
        // yields "pump", and a file named just S is skipped.
        if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(file.substr(0, file.size() - suffix.size()));
    }
    closedir(d);
    // Sorting makes the order stable whatever order readdir returns, and so also the addresses
    // that libusb_get_device_list hands out by position.
    std::sort(names.begin(), names.end());
    return names;
}

// The latched halt is checked before any TakeFault, so no fault is taken while the endpoint is
// halted. An in_stall latches the halt until libusb_clear_halt on the IN endpoint. An in_error
// returns the configured inErrorCode without latching anything.
int InTransferFault(libusb_device_handle* handle, const DeviceConfig& config)
{
    if (handle->inHalted)
        return LIBUSB_ERROR_PIPE;
    if (TakeFault(config.dir, config.name, Counted::InStall)) {
        handle->inHalted = true;
        return LIBUSB_ERROR_PIPE;
    }
    if (TakeFault(config.dir, config.name, Counted::InError))
        return config.inErrorCode;
    return LIBUSB_SUCCESS;
}

}  // namespace usbbus

namespace {

using usbbus::Config;

// libusb_exit skips this address, so passing it never frees it.
libusb_context gDefaultContext;

template <typename... Args>
void Log(const libusb_device* device, const char* format, Args... args)
{
    // Uses the bus directory and name the device was listed with, so a detached device still logs
    // to the same place.
    usbbus::LogCall(device->config.dir, device->config.name, format, args...);
}

// Returns a connected stream socket, or -1 when the path does not fit sun_path with its
// terminating NUL, or when socket or connect fails. SOCK_CLOEXEC keeps child processes from
// holding the device open.
int ConnectPipe(const std::string& path)
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Lock held.
void ReleaseClaim(libusb_device_handle* handle)
{
    // Swapping the pipe to -1 first means a transfer that starts afterwards sees no pipe and
    // answers LIBUSB_ERROR_NOT_FOUND. Each resource is closed only if it was set, so this also
    // undoes a claim that was only partly made.
    int pipe = handle->pipe.exchange(-1);
    if (pipe >= 0)
        close(pipe);
    if (handle->claimLock >= 0)
        close(handle->claimLock);   // drops the flock
    handle->claimLock = -1;
    handle->claimed = -1;
}

// Monotonic milliseconds, so deadlines ignore changes to the wall clock.
int64_t NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Milliseconds left before the deadline for poll(); -1 without a deadline.
int Remaining(int64_t deadline)
{
    // A passed deadline gives 0, so poll only checks readiness: with a deadline of 1000, a time of
    // 900 gives 100 and a time of 1250 gives 0.
    if (deadline < 0)
        return -1;
    int64_t left = deadline - NowMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A single read of up to length bytes: whatever the device program has written so far completes
// the transfer, even if that is fewer bytes than asked.
int ReadIn(int pipe, unsigned char* data, int length, int* transferred, int64_t deadline)
{
    struct pollfd pfd = {pipe, POLLIN, 0};
    int ready;
    // On EINTR, poll is retried with the time left recomputed from the deadline, so interruptions
    // do not extend the wait.
    do
        ready = poll(&pfd, 1, Remaining(deadline));
    while (ready < 0 && errno == EINTR);
    // 0 from poll means the deadline passed with nothing to read.
    if (ready == 0)
        return LIBUSB_ERROR_TIMEOUT;
    ssize_t n = read(pipe, data, static_cast<size_t>(length));
    if (n == 0)
        return LIBUSB_ERROR_NO_DEVICE;   // the device's program went away: unplugged
    if (n < 0)
        return LIBUSB_ERROR_IO;
    *transferred = static_cast<int>(n);
    return LIBUSB_SUCCESS;
}

// Adds to *transferred as it goes and starts from its current value, which the callers set to 0.
// On a timeout or error the caller still learns how many bytes reached the device.
int WriteOut(int pipe, const unsigned char* data, int length, int* transferred, int64_t deadline)
{
    while (*transferred < length) {
        struct pollfd pfd = {pipe, POLLOUT, 0};
        int ready = poll(&pfd, 1, Remaining(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return LIBUSB_ERROR_TIMEOUT;
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT keeps a
        // large send from blocking past the deadline; EAGAIN just goes back to poll.
        ssize_t n = send(pipe, data + *transferred, static_cast<size_t>(length - *transferred),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 0)
            return errno == EPIPE || errno == ECONNRESET ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_IO;
        *transferred += static_cast<int>(n);
    }
    return LIBUSB_SUCCESS;
}

int TransferIn(libusb_device_handle* handle, const DeviceConfig& config, int pipe, unsigned char* data,
               int length, int* transferred, int64_t deadline)
{
    int err = usbbus::InTransferFault(handle, config);
    if (err != LIBUSB_SUCCESS)
        return err;
    err = ReadIn(pipe, data, length, transferred, deadline);
    // This fault is checked only after a successful read: the bytes stay in data and *transferred,
    // yet the call reports LIBUSB_ERROR_TIMEOUT.
    if (err == LIBUSB_SUCCESS && usbbus::TakeFault(config.dir, config.name, Counted::InTimeoutData))
        return LIBUSB_ERROR_TIMEOUT;
    return err;
}

// Faults are checked in the order halt, out_stall, out_error, out_timeout, out_timeout_partial,
// and each one returns, so at most one fault fires per transfer.
int TransferOut(libusb_device_handle* handle, const DeviceConfig& config, int pipe, const unsigned char* data,
                int length, int* transferred, int64_t deadline)
{
    const std::string& dir = config.dir;
    const std::string& name = config.name;
    if (handle->outHalted)
        return LIBUSB_ERROR_PIPE;
    if (usbbus::TakeFault(dir, name, Counted::OutStall)) {
        handle->outHalted = true;
        return LIBUSB_ERROR_PIPE;
    }
    if (usbbus::TakeFault(dir, name, Counted::OutError))
        return config.outErrorCode;
    if (usbbus::TakeFault(dir, name, Counted::OutTimeout))
        return LIBUSB_ERROR_TIMEOUT;
    if (usbbus::TakeFault(dir, name, Counted::OutTimeoutPartial)) {
        // Sends the first half, rounded down, then reports a timeout: with a length of 64, the
        // device gets 32 bytes and *transferred is 32. A send error within that half is returned
        // instead.
        int err = WriteOut(pipe, data, length / 2, transferred, deadline);
        return err == LIBUSB_SUCCESS ? LIBUSB_ERROR_TIMEOUT : err;
    }
    return WriteOut(pipe, data, length, transferred, deadline);
}

// One bus-sized block holding a configuration descriptor and what it points at.
struct ConfigBlock {
    // Must stay the first member, because libusb_free_config_descriptor turns the descriptor
    // pointer back into the block.
    libusb_config_descriptor config;
    // Index 0 holds the optional extra interface and the module's interface follows it; endpoints
    // is indexed the same way, with two per interface.
    libusb_interface interfaces[2];
    libusb_interface_descriptor settings[2];
    libusb_endpoint_descriptor endpoints[2][2];
};

void FillEndpoint(libusb_endpoint_descriptor* e, uint8_t address, uint8_t attributes)
{
    // Zeroing leaves interval, refresh and the extra fields at zero; each endpoint reports a
    // 64-byte maximum packet.
    memset(e, 0, sizeof *e);
    e->bLength = LIBUSB_DT_ENDPOINT_SIZE;
    e->bDescriptorType = LIBUSB_DT_ENDPOINT;
    e->bEndpointAddress = address;
    e->bmAttributes = attributes;
    e->wMaxPacketSize = 64;
}

void FillSetting(libusb_interface_descriptor* s, uint8_t number, uint8_t cls, uint8_t sub, uint8_t proto,
                 libusb_endpoint_descriptor* endpoints, uint8_t count)
{
    memset(s, 0, sizeof *s);
    s->bLength = LIBUSB_DT_INTERFACE_SIZE;
    s->bDescriptorType = LIBUSB_DT_INTERFACE;
    s->bInterfaceNumber = number;
    s->bInterfaceClass = cls;
    s->bInterfaceSubClass = sub;
    s->bInterfaceProtocol = proto;
    s->bNumEndpoints = count;
    s->endpoint = endpoints;
}

// The caller owns the returned block until libusb_free_config_descriptor. Every pointer inside it
// points into the same block, so one delete frees it all.
ConfigBlock* BuildConfig(const DeviceConfig& c)
{
    ConfigBlock* b = new ConfigBlock();
    int n = 0;
    if (c.extraInterface) {
        // A communications-class interface with an interrupt IN endpoint: not
        // the module's, and walked past by whoever looks for the module's.
        FillEndpoint(&b->endpoints[n][0], 0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT);
        FillSetting(&b->settings[n], static_cast<uint8_t>(c.interfaceNumber + 1), 0x02, 0x02, 0x01,
                    b->endpoints[n], 1);
        n++;
    }
    uint8_t count = 0;
    // An endpoint address of 0 means there is none; with neither endpoint set, the module's
    // interface lists no endpoints.
    if (c.inEndpoint)
        FillEndpoint(&b->endpoints[n][count++], c.inEndpoint, LIBUSB_TRANSFER_TYPE_BULK);
    if (c.outEndpoint)
        FillEndpoint(&b->endpoints[n][count++], c.outEndpoint, LIBUSB_TRANSFER_TYPE_BULK);
    FillSetting(&b->settings[n], c.interfaceNumber, c.interfaceClass, c.interfaceSubClass, c.interfaceProtocol,
                b->endpoints[n], count);
    n++;
    // n is 1 or 2 here, and each interface has exactly one alternate setting.
    for (int i = 0; i < n; i++) {
        b->interfaces[i].altsetting = &b->settings[i];
        b->interfaces[i].num_altsetting = 1;
    }
    b->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    b->config.bDescriptorType = LIBUSB_DT_CONFIG;
    b->config.bNumInterfaces = static_cast<uint8_t>(n);
    b->config.bConfigurationValue = 1;
    b->config.bmAttributes = 0x80;
    b->config.MaxPower = 50;
    b->config.interface = b->interfaces;
    return b;
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** context)
{
    // BusInitError's code is returned as is; with a null context pointer the call only runs this
    // check.
    int err = usbbus::BusInitError(usbbus::BusDir());
    if (err != LIBUSB_SUCCESS)
        return err;
    if (context)
        *context = new libusb_context();
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* context)
{
    if (context && context != &gDefaultContext)
        delete context;
}

// Options are accepted and ignored, so a caller's settings never fail.
int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option, ...)
{
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_set_debug(libusb_context*, int) {}

// Each call builds new records, so listing a device twice gives two separate records. A file that
// cannot be read at the moment is left out without leaving a gap, and removing a file renumbers
// every device after it.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list)
{
    if (!list)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::string dir = usbbus::BusDir();
    std::vector<libusb_device*> devices;
    for (const std::string& name : usbbus::DeviceNames(dir)) {
        libusb_device* device = usbbus::NewDevice(dir, name);
        if (!device)
            continue;
        device->address = static_cast<uint8_t>(devices.size() + 1);
        devices.push_back(device);
    }
    *list = new libusb_device*[devices.size() + 1];
    std::copy(devices.begin(), devices.end(), *list);
    (*list)[devices.size()] = nullptr;
    return static_cast<ssize_t>(devices.size());
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* device)
{
    // The count is atomic, so handles and lists on other threads may take and drop references
    // concurrently.
    if (device)
        device->references++;
    return device;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* device)
{
    // Whichever unref takes the count to zero deletes the record.
    if (device && --device->references == 0)
        delete device;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unrefDevices)
{
    if (!list)
        return;
    if (unrefDevices)
        for (libusb_device** d = list; *d; d++)
            libusb_unref_device(*d);
    delete[] list;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* device)
{
    return device->busNumber;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* device)
{
    return device->address;
}

// Reuses the listing address, so the port number also changes when devices before it disappear.
uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* device)
{
    return device->address;
}

int LIBUSB_CALL libusb_get_device_speed(libusb_device*)
{
    return LIBUSB_SPEED_FULL;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* device, struct libusb_device_descriptor* descriptor)
{
    if (!device || !descriptor)
        return LIBUSB_ERROR_INVALID_PARAM;
    DeviceConfig config = Config(device);
    // A configured descriptor error is returned before anything is written into descriptor.
    if (config.descriptorError)
        return config.descriptorError;
    memset(descriptor, 0, sizeof *descriptor);
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->bcdUSB = 0x0200;
    descriptor->bMaxPacketSize0 = 64;
    descriptor->idVendor = config.vendor;
    descriptor->idProduct = config.product;
    descriptor->bcdDevice = 0x0100;
    // String indexes 1, 2 and 3 match those that libusb_get_string_descriptor_ascii answers; a
    // serial index of 0 means there is none.
    descriptor->iManufacturer = 1;
    descriptor->iProduct = 2;
    descriptor->iSerialNumber = config.hasSerial ? 3 : 0;
    descriptor->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* device, uint8_t index,
                                             struct libusb_config_descriptor** config)
{
    if (!device || !config)
        return LIBUSB_ERROR_INVALID_PARAM;
    DeviceConfig c = Config(device);
    // The configured error is checked before the index, so it wins even for a bad index. Every
    // successful call allocates a new block.
    if (c.configError)
        return c.configError;
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    *config = &BuildConfig(c)->config;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* device, struct libusb_config_descriptor** config)
{
    return libusb_get_config_descriptor(device, 0, config);
}

// A null pointer casts to null and deletes nothing.
void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config)
{
    // The descriptor is the first member of the block it was built in.
    delete reinterpret_cast<ConfigBlock*>(config);
}

int LIBUSB_CALL libusb_open(libusb_device* device, libusb_device_handle** handle)
{
    if (!device || !handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    DeviceConfig config = Config(device);
    // Opening is logged with its outcome even when it fails.
    Log(device, "open %s", usbbus::ErrorName(config.openError));
    if (config.openError)
        return config.openError;
    *handle = new libusb_device_handle();
    (*handle)->device = libusb_ref_device(device);
    return LIBUSB_SUCCESS;
}

libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* context, uint16_t vendor,
                                                                 uint16_t product)
{
    libusb_device** list = nullptr;
    libusb_device_handle* handle = nullptr;
    if (libusb_get_device_list(context, &list) < 0)
        return nullptr;
    // Matches vendor and product as they were listed, not as the file says now. The first device
    // that opens wins, and the loop stops once handle is set.
    for (libusb_device** d = list; *d && !handle; d++)
        if ((*d)->config.vendor == vendor && (*d)->config.product == product && libusb_open(*d, &handle) != 0)
            handle = nullptr;
    // Dropping the list's references leaves the handle's own reference in place.
    libusb_free_device_list(list, 1);
    return handle;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle)
{
    if (!handle)
        return;
    {
        // Releasing under the lock drops the flock and closes the socket.
        std::lock_guard<std::mutex> guard(handle->lock);
        ReleaseClaim(handle);
    }
    // Logged before the reference is dropped, because Log reads the device record.
    Log(handle->device, "close");
    libusb_unref_device(handle->device);
    delete handle;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* handle)
{
    return handle ? handle->device : nullptr;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                                   unsigned char* data, int length)
{
    if (!handle || !data || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    DeviceConfig config = Config(handle->device);
    if (config.stringError)
        return config.stringError;
    const std::string* text = nullptr;
    if (index == 1)
        text = &config.manufacturer;
    else if (index == 2)
        text = &config.productName;
    else if (index == 3 && config.hasSerial)
        text = &config.serial;
    // An index of 3 without a serial, like any other unknown index, is LIBUSB_ERROR_INVALID_PARAM.
    if (!text)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Copies at most length - 1 characters and always adds a terminator: for the text "ABCDEFG"
    // and a length of 5, it writes "ABCD" and returns 4.
    int count = std::min(static_cast<int>(text->size()), length - 1);
    memcpy(data, text->data(), static_cast<size_t>(count));
    data[count] = '\0';
    return count;
}

// The bus has no kernel drivers: none is ever active, detaching finds none, and auto-detach is
// accepted as a no-op.
int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle*, int)
{
    return 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle*, int)
{
    return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int)
{
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int number)
{
    if (!handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    DeviceConfig config = Config(handle->device);
    std::lock_guard<std::mutex> guard(handle->lock);
    // The checks run in order: configured claimError, wrong interface number, already claimed by
    // this handle, the flock, then the socket. The first failure undoes any setup, and the outcome
    // is both logged and returned.
    int err = config.claimError;
    if (!err && number != config.interfaceNumber)
        err = LIBUSB_ERROR_NOT_FOUND;
    // Claiming again the interface this handle already holds succeeds without a second flock. A
    // flock through another descriptor of the same file would conflict with this handle's own
    // lock.
    if (!err && handle->claimed == number) {
        Log(handle->device, "claim %d ok", number);
        return LIBUSB_SUCCESS;
    }
    if (!err) {
        // One claim of a device at a time, across processes as on a real bus.
        std::string lockPath = config.dir + "/" + config.name + usbbus::kClaimSuffix;
        handle->claimLock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // LOCK_NB makes a claim held elsewhere fail at once instead of waiting; a claim file that
        // cannot be opened reports the same LIBUSB_ERROR_BUSY.
        if (handle->claimLock < 0 || flock(handle->claimLock, LOCK_EX | LOCK_NB) != 0)
            err = LIBUSB_ERROR_BUSY;
    }
    if (!err) {
        handle->pipe = ConnectPipe(config.socketPath);
        if (handle->pipe < 0)
            err = LIBUSB_ERROR_NO_DEVICE;   // nobody serves the device
    }
    if (err)
        ReleaseClaim(handle);
    else
        handle->claimed = number;
    Log(handle->device, "claim %d %s", number, usbbus::ErrorName(err));
    return err;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int number)
{
    if (!handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> guard(handle->lock);
    // Only the claimed number can be released; releasing twice gives LIBUSB_ERROR_NOT_FOUND
    // because claimed is already -1.
    if (handle->claimed != number)
        return LIBUSB_ERROR_NOT_FOUND;
    ReleaseClaim(handle);
    Log(handle->device, "release %d", number);
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint)
{
    if (!handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    DeviceConfig config = Config(handle->device);
    int err = config.clearHaltError;
    if (!err && endpoint != config.inEndpoint && endpoint != config.outEndpoint)
        err = LIBUSB_ERROR_NOT_FOUND;
    if (!err)
        (endpoint & LIBUSB_ENDPOINT_IN ? handle->inHalted : handle->outHalted) = false;
    Log(handle->device, "clear_halt 0x%02x %s", endpoint, usbbus::ErrorName(err));
    return err;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                     int length, int* transferred, unsigned int timeout)
{
    int moved = 0;
    // Zeroed first, so even a rejected call reports no bytes moved.
    if (transferred)
        *transferred = 0;
    if (!handle || length < 0 || (!data && length > 0))
        return LIBUSB_ERROR_INVALID_PARAM;
    DeviceConfig config = Config(handle->device);
    bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    // The pipe is read once without taking the lock; -1 means the interface is not claimed.
    int pipe = handle->pipe;
    // A timeout of 0 waits without limit; a timeout of 1500 gives a deadline 1500 ms from now.
    int64_t deadline = timeout ? NowMs() + timeout : -1;
    int err;
    // Endpoint 0 is always refused, because a configured endpoint of 0 means the device has none.
    if (endpoint == 0 || endpoint != (in ? config.inEndpoint : config.outEndpoint) || pipe < 0)
        err = LIBUSB_ERROR_NOT_FOUND;   // no such endpoint, or the interface is not claimed
    else if (in)
        err = TransferIn(handle, config, pipe, data, length, &moved, deadline);
    else
        err = TransferOut(handle, config, pipe, data, length, &moved, deadline);
    if (transferred)
        *transferred = moved;
    // Every call that passes the parameter checks is logged with its direction, endpoint,
    // requested length, outcome and bytes moved.
    Log(handle->device, "%s 0x%02x %d %s %d", in ? "in" : "out", endpoint, length, usbbus::ErrorName(err), moved);
    return err;
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                          int length, int* transferred, unsigned int timeout)
{
    // Interrupt transfers are checked against the same configured endpoints and faults as bulk
    // ones.
    return libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout);
}

// Control transfers and resets are not modelled and always answer LIBUSB_ERROR_NOT_SUPPORTED.
int LIBUSB_CALL libusb_control_transfer(libusb_device_handle*, uint8_t, uint8_t, uint16_t, uint16_t,
                                        unsigned char*, uint16_t, unsigned int)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle*)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

const char* LIBUSB_CALL libusb_error_name(int error)
{
    switch (error) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    // Any code not listed above, LIBUSB_ERROR_OTHER included, gets the catch-all name.
    default: return "LIBUSB_ERROR_OTHER";
    }
}

const char* LIBUSB_CALL libusb_strerror(int error)
{
    // Gives the error's name, not a descriptive sentence.
    return libusb_error_name(error);
}

}  // extern "C"
