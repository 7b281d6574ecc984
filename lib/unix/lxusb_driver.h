#ifndef _lxusb_driver_H_
#define _lxusb_driver_H_

#include <stdint.h>
#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "aError.h"
#include "lxusb_identity.h"

// One module's USB byte pipe, reached either through the maker's kernel
// driver node or through libusb in user space (fixed at creation).
//
// One thread reads (IN endpoint, read buffer) while another writes (OUT
// endpoint, its own buffer); state and error count are shared by both.

#define LXUSB_SERIAL_TEXT_SIZE 52
#define LXUSB_READ_BUFFER_SIZE 800     // bytes asked for per IN transfer
#define LXUSB_READ_TIMEOUT_MS 1000
#define LXUSB_WRITE_CHUNK 50           // bytes per OUT transfer
#define LXUSB_WRITE_TIMEOUT_MS 50
#define LXUSB_WRITE_MAX_ATTEMPTS 100   // OUT chunk attempts per write, successful ones included
#define LXUSB_SERIAL_DESCRIPTOR_MAX 50 // bytes read of the serial-number string
#define LXUSB_TOLERATED_IO_ERRORS 4    // consecutive I/O errors absorbed before failing
#define LXUSB_KERNEL_MAX_WRITES 1000   // write() calls per kernel-node write

// Device record states.
enum {
    LXUSB_STATE_NONE = 0,      // never created
    LXUSB_STATE_CREATED = 1,
    LXUSB_STATE_CLOSED = 2,    // after close or a failed open
    LXUSB_STATE_OPENED = 3,    // device open, interface not yet claimed
    LXUSB_STATE_READY = 4,     // interface claimed: the only state with transfers
    LXUSB_STATE_FAILED = 5     // I/O error tolerance exhausted
};

// The libusb path reads with one asynchronous IN transfer into read_buffer,
// so that a read can be waited for by whichever thread reads (and ended by
// a close at once) instead of blocking the thread that submitted it. The
// transfer is submitted only while no bytes are held; its callback, on
// whichever thread handles libusb events, records the outcome and sets
// in_done, and the reading side takes it from there.
typedef struct lxusb_device {
    int32_t use_libusb = 0;                  // 1 libusb path, 0 kernel driver path
    char serial[LXUSB_SERIAL_TEXT_SIZE] = {}; // the serial text as opened
    int fd = -1;                             // kernel node; -1 when closed
    libusb_device_handle* handle = nullptr;  // libusb path; null when closed
    std::atomic<int32_t> state{0};
    uint8_t interface_number = 0;
    uint8_t out_endpoint = 0;
    uint8_t in_endpoint = 0;
    uint8_t read_buffer[LXUSB_READ_BUFFER_SIZE] = {};
    int32_t available = 0;                   // bytes of read_buffer not yet handed out
    uint8_t* cursor = nullptr;               // next byte of read_buffer to hand out
    std::atomic<uint8_t> error_count{0};     // consecutive aErrIO results
    // libusb path: the reading side (buffer, cursor, available, submitting
    // and taking the transfer) holds read_lock.
    std::mutex read_lock;
    libusb_transfer* in_transfer = nullptr;  // while open
    std::atomic<bool> in_flight{false};      // submitted, not completed
    std::atomic<bool> in_done{false};        // completed, outcome not taken yet
    int in_status = 0;                       // its libusb_transfer_status, set before in_done
    int in_received = 0;                     // bytes it brought
    // The background reader's gate (see aStream.h): while closed the reader
    // sleeps on gate_changed and leaves libusb's events to whoever reads.
    std::mutex gate_lock;
    std::condition_variable gate_changed;
    std::atomic<bool> gate_open{true};
    std::atomic<bool> gate_woken{false};
} lxusb_device;

// Maker's vendor id, product id below 0x8000, device descriptor readable.
bool is_lumastrix_device(libusb_device* device);
// Finds the module interface and its bulk IN and OUT endpoints; 0 or a
// negative libusb error (LIBUSB_ERROR_NO_DEVICE when an endpoint is missing).
int find_usb_endpoints(lxusb_device* device);
// True when the kernel driver's node for the serial number exists.
bool lxusb_is_kernel_driver_installed(uint32_t serialNumber);
// Path of the kernel driver's node for a serial text, in the node directory.
void lxusb_kernel_node_path(const char* serialText, char* path, size_t size);

// A zeroed record in state created; for the libusb path it starts the
// process-wide libusb context when none exists. Null only without memory.
lxusb_device* lxusb_create_usb(int32_t useLibusb);
aErr lxusb_destroy(lxusb_device** device);

aErr lxusb_open_lumastrix_device(lxusb_device* device, const char* serialText);
aErr lxusb_open_lumastrix_USBlib_device(lxusb_device* device, const char* serialText);
aErr lxusb_open_lumastrix_kernel_device(lxusb_device* device, const char* serialText);

aErr lxusb_write_to_device(lxusb_device* device, const uint8_t* data, size_t length);
aErr lxusb_write_to_USBlib_device(lxusb_device* device, const uint8_t* data, size_t length);
aErr lxusb_write_to_kernel_device(lxusb_device* device, const uint8_t* data, size_t length);

// One byte: aErrNone with the byte stored, aErrNotReady when none is there
// now (also after an absorbed I/O error or an empty transfer: never aErrNone
// without a byte), or the failure.
aErr lxusb_get_from_device(lxusb_device* device, uint8_t* byte);
aErr lxusb_get_from_USBlib_device(lxusb_device* device, uint8_t* byte);
aErr lxusb_get_from_kernel_device(lxusb_device* device, uint8_t* byte);

aErr lxusb_close_lumastrix_device(lxusb_device* device);
aErr lxusb_close_lumastrix_USBlib_device(lxusb_device* device);
aErr lxusb_close_lumastrix_kernel_device(lxusb_device* device);

// Sleeps until a read has something to report (aErrNone) or the time-out
// passes (aErrTimeout). Kernel path: poll() on the node. libusb path: the IN
// transfer is submitted when none is under way and libusb's events are
// handled until it completes; one that times out with nothing is taken
// quietly and submitted again. A reading-side call.
aErr lxusb_wait_for_device(lxusb_device* device, uint32_t timeoutMs);

// The libusb path's gate for a background reader (aStream.h). gate_wait is
// the reader's wait while no other thread reads: it sleeps until the IN
// transfer completes, the gate closes or a wake comes; with the gate closed
// it sleeps until a wake (or the time-out). Closing the gate ends a
// gate_wait under way (it returns aErrTimeout) so that the thread that
// reads instead handles libusb's events itself. gate_held: bytes or a
// completed transfer the reading side can take without waiting.
aErr lxusb_gate_wait(lxusb_device* device, uint32_t timeoutMs);
aErr lxusb_gate_open(lxusb_device* device, bool open);
bool lxusb_gate_held(lxusb_device* device);
aErr lxusb_gate_wake(lxusb_device* device);

#endif
