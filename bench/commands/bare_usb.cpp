// A client of the modules on USB written without the library: libusb calls
// and frames, nothing else. It gives bench_commands its USB floors: what
// "Quorvel -D" must do at the least, and a bare request/reply round trip.
//
//   bench_bare_usb discover      every module on the bus: open, claim, one
//                                burst of six address queries and their
//                                answers, five requests, release; one line each
//   bench_bare_usb rtt SERIAL N  N requests to one module; prints the mean
//                                microseconds per exchange
//
// Run with the virtual USB bus preloaded, as Quorvel is in the benchmark.

#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lxusb_identity.h"

namespace {

const int kReadTimeoutMs = 1000;
const int kReadSize = 800;
const int kWriteTimeoutMs = 1000;
const int kSyncQueries = 6;
// -D asks each module for its address, build, version, module and router address.
const int kDiscoverRequests = 5;
const uint8_t kAddressQuery = 0xAD;
const uint8_t kSystemCommand = 3;
// The system entity's serial-number get, as every request of the floor.
const uint8_t kSerialGet[] = {kSystemCommand, 0x49, 0x20};

struct Module {
    libusb_device_handle* handle = nullptr;
    int interface = -1;
    uint8_t in = 0, out = 0;
    uint8_t address = 0;
    std::string serial;
    std::vector<uint8_t> held;   // bytes read but not yet parsed into frames
};

bool FindInterface(libusb_device* device, Module* m)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS)
        return false;
    for (int i = 0; i < config->bNumInterfaces; ++i)
        for (int a = 0; a < config->interface[i].num_altsetting; ++a) {
            const libusb_interface_descriptor& s = config->interface[i].altsetting[a];
            if (s.bInterfaceClass != LUMASTRIX_USB_INTERFACE_CLASS ||
                s.bInterfaceSubClass != LUMASTRIX_USB_INTERFACE_SUBCLASS ||
                s.bInterfaceProtocol != LUMASTRIX_USB_INTERFACE_PROTOCOL)
                continue;
            m->interface = s.bInterfaceNumber;
            for (int e = 0; e < s.bNumEndpoints; ++e)
                (s.endpoint[e].bEndpointAddress & LIBUSB_ENDPOINT_IN ? m->in : m->out) = s.endpoint[e].bEndpointAddress;
        }
    libusb_free_config_descriptor(config);
    return m->interface >= 0 && m->in && m->out;
}

// Opens the device when it is a module; its serial text in m->serial.
bool OpenModule(libusb_device* device, Module* m)
{
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(device, &d) != LIBUSB_SUCCESS || d.idVendor != LUMASTRIX_USB_VENDOR_ID ||
        (d.idProduct & LUMASTRIX_USB_PRODUCT_NOT_MODULE) || !d.iSerialNumber)
        return false;
    if (libusb_open(device, &m->handle) != LIBUSB_SUCCESS)
        return false;
    unsigned char text[64] = {0};
    int n = libusb_get_string_descriptor_ascii(m->handle, d.iSerialNumber, text, sizeof text);
    m->serial = n == LUMASTRIX_USB_SERIAL_LENGTH ? reinterpret_cast<char*>(text) : "";
    if (!m->serial.empty() && FindInterface(device, m) && libusb_claim_interface(m->handle, m->interface) == 0)
        return true;
    libusb_close(m->handle);
    m->handle = nullptr;
    return false;
}

void CloseModule(Module* m)
{
    libusb_release_interface(m->handle, m->interface);
    libusb_close(m->handle);
}

bool Write(Module* m, const std::vector<uint8_t>& bytes)
{
    int sent = 0;
    return libusb_bulk_transfer(m->handle, m->out, const_cast<uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
                                &sent, kWriteTimeoutMs) == 0 &&
           sent == static_cast<int>(bytes.size());
}

// The next whole frame; empty when the module sent nothing in time.
std::vector<uint8_t> ReadFrame(Module* m)
{
    for (;;) {
        if (m->held.size() >= 2 && m->held.size() >= 2u + m->held[1]) {
            std::vector<uint8_t> frame(m->held.begin(), m->held.begin() + 2 + m->held[1]);
            m->held.erase(m->held.begin(), m->held.begin() + 2 + m->held[1]);
            return frame;
        }
        uint8_t buffer[kReadSize];
        int got = 0;
        int err = libusb_bulk_transfer(m->handle, m->in, buffer, sizeof buffer, &got, kReadTimeoutMs);
        if ((err != 0 && err != LIBUSB_ERROR_TIMEOUT) || got == 0)
            return {};
        m->held.insert(m->held.end(), buffer, buffer + got);
    }
}

// The burst of address queries a link opens with; learns the address.
bool Sync(Module* m)
{
    std::vector<uint8_t> burst;
    for (int i = 0; i < kSyncQueries; ++i)
        burst.insert(burst.end(), {kAddressQuery, 0});
    if (!Write(m, burst))
        return false;
    for (int answers = 0; answers < kSyncQueries;) {
        std::vector<uint8_t> frame = ReadFrame(m);
        if (frame.empty())
            return false;
        if (frame[1] == 0) {
            m->address = frame[0];
            ++answers;
        }
    }
    return true;
}

bool Exchange(Module* m)
{
    std::vector<uint8_t> request = {m->address, sizeof kSerialGet};
    request.insert(request.end(), kSerialGet, kSerialGet + sizeof kSerialGet);
    if (!Write(m, request))
        return false;
    for (;;) {
        std::vector<uint8_t> frame = ReadFrame(m);
        if (frame.empty())
            return false;
        if (frame[1] > 0 && frame[2] == kSystemCommand)
            return true;
    }
}

int Discover(libusb_context* context)
{
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    int found = 0;
    for (ssize_t i = 0; i < count; ++i) {
        Module m;
        if (!OpenModule(list[i], &m))
            continue;
        bool ok = Sync(&m);
        for (int r = 0; ok && r < kDiscoverRequests; ++r)
            ok = Exchange(&m);
        CloseModule(&m);
        printf("    %s  %02X%s\n", m.serial.c_str(), m.address, ok ? "" : "  (no answer)");
        found += ok;
    }
    libusb_free_device_list(list, 1);
    return found == count ? 0 : 1;
}

int RoundTrip(libusb_context* context, const char* serial, int rounds)
{
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    Module m;
    for (ssize_t i = 0; i < count && !m.handle; ++i)
        if (OpenModule(list[i], &m) && m.serial != serial) {
            CloseModule(&m);
            m = Module();
        }
    libusb_free_device_list(list, 1);
    if (!m.handle || !Sync(&m)) {
        fprintf(stderr, "bench_bare_usb: module %s not found\n", serial);
        return 1;
    }
    bool ok = Exchange(&m);
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; ok && r < rounds; ++r)
        ok = Exchange(&m);
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    CloseModule(&m);
    if (!ok) {
        fprintf(stderr, "bench_bare_usb: module %s stopped answering\n", serial);
        return 1;
    }
    printf("%.3f\n", us / rounds);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        fprintf(stderr, "bench_bare_usb: libusb cannot start\n");
        return 1;
    }
    int status = 2;
    if (argc == 2 && strcmp(argv[1], "discover") == 0)
        status = Discover(context);
    else if (argc == 4 && strcmp(argv[1], "rtt") == 0)
        status = RoundTrip(context, argv[2], atoi(argv[3]) > 0 ? atoi(argv[3]) : 1);
    else
        fprintf(stderr, "usage: bench_bare_usb discover | rtt SERIAL N\n");
    libusb_exit(context);
    return status;
}
