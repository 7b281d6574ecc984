/*
 * Drives a module over USB either through libusb (bulk transfers on the module's interface, using
 * the shared process-wide context) or through a kernel driver's device node opened as a file;
 * use_libusb, fixed when the record is created, picks the path. The dispatch functions route open,
 * read, write and close to that path, and each path answers aErrMode when handed a record of the
 * other kind. On the libusb side one asynchronous IN transfer per record is armed, completed by
 * sReadDone on whichever thread handles events, and then taken under read_lock into read_buffer,
 * from which cursor and available hand out single bytes. The gate functions let one thread sleep
 * until data arrives or another thread wakes it, while a reader works. Repeated I/O errors are
 * absorbed up to a limit before the record's state turns failed, after which every transfer
 * reports aErrIO.
 */
#include "lxusb_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <new>

#include "aDebug.h"
#include "aFile.h"
#include "lxusb_context.h"

// ---------------------------------------------------------------------------
// Identity

bool is_lumastrix_device(libusb_device* device)
{
    // Any module product id has no bit of LUMASTRIX_USB_PRODUCT_NOT_MODULE set; a null device or
    // unreadable descriptor is no module.
    struct libusb_device_descriptor descriptor;
    if (!device || libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS)
        return false;
    return descriptor.idVendor == LUMASTRIX_USB_VENDOR_ID
           && (descriptor.idProduct & LUMASTRIX_USB_PRODUCT_NOT_MODULE) == 0;
}

static bool sIsModuleInterface(const struct libusb_interface_descriptor* setting)
{
    // Class, subclass and protocol must all match.
    return setting->bInterfaceClass == LUMASTRIX_USB_INTERFACE_CLASS
           && setting->bInterfaceSubClass == LUMASTRIX_USB_INTERFACE_SUBCLASS
           && setting->bInterfaceProtocol == LUMASTRIX_USB_INTERFACE_PROTOCOL;
}

int find_usb_endpoints(lxusb_device* device)
{
    libusb_device* usbDevice = libusb_get_device(device->handle);
    struct libusb_device_descriptor descriptor;
    int err = libusb_get_device_descriptor(usbDevice, &descriptor);
    if (err != LIBUSB_SUCCESS)
        return err;
    struct libusb_config_descriptor* config = NULL;
    // Only the configuration at index 0 is examined.
    err = libusb_get_config_descriptor(usbDevice, 0, &config);
    if (err != LIBUSB_SUCCESS)
        return err;

    uint8_t in = 0, out = 0;
    for (int i = 0; i < config->bNumInterfaces; i++) {
        const struct libusb_interface* interface = &config->interface[i];
        for (int a = 0; a < interface->num_altsetting; a++) {
            const struct libusb_interface_descriptor* setting = &interface->altsetting[a];
            if (!sIsModuleInterface(setting))
                continue;
            // Every matching alternate setting overwrites the interface number and the endpoints
            // found before, so the last match wins.
            device->interface_number = setting->bInterfaceNumber;
            for (int e = 0; e < setting->bNumEndpoints; e++) {
                const struct libusb_endpoint_descriptor* endpoint = &setting->endpoint[e];
                // Bit 1 of the transfer type is set for bulk (2) and interrupt (3), clear for
                // control (0) and isochronous (1).
                if (!(endpoint->bmAttributes & 0x02))   // bulk or interrupt
                    continue;
                if (endpoint->bEndpointAddress & LIBUSB_ENDPOINT_IN)
                    in = endpoint->bEndpointAddress;
                else
                    out = endpoint->bEndpointAddress;
            }
        }
    }
    libusb_free_config_descriptor(config);
    device->in_endpoint = in;
    device->out_endpoint = out;
    // Both directions must be found; the endpoints are stored even when one is missing.
    return in && out ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

void lxusb_kernel_node_path(const char* serialText, char* path, size_t size)
{
    // An unset or empty environment variable falls back to LUMASTRIX_NODE_DIR; snprintf truncates
    // a path longer than size.
    const char* dir = getenv(LUMASTRIX_NODE_DIR_ENV);
    if (!dir || !*dir)
        dir = LUMASTRIX_NODE_DIR;
    snprintf(path, size, "%s/" LUMASTRIX_NODE_PREFIX "%s", dir, serialText);
}

bool lxusb_is_kernel_driver_installed(uint32_t serialNumber)
{
    char serialText[LXUSB_SERIAL_TEXT_SIZE];
    char path[aFILE_MAXPATH + 1];
    snprintf(serialText, sizeof serialText, LUMASTRIX_USB_SERIAL_FORMAT, serialNumber);
    lxusb_kernel_node_path(serialText, path, sizeof path);
    // Only the node's existence is checked, not whether it opens.
    return aFile_Exists(path);
}

// ---------------------------------------------------------------------------
// Record

lxusb_device* lxusb_create_usb(int32_t useLibusb)
{
    // nothrow new: an allocation failure returns null instead of throwing.
    lxusb_device* device = new (std::nothrow) lxusb_device();
    if (!device)
        return NULL;
    device->use_libusb = useLibusb ? 1 : 0;
    // -1 marks a record with no device node open.
    device->fd = -1;
    device->state = LXUSB_STATE_CREATED;
    device->error_count = 0;
    if (device->use_libusb) {
        // Makes sure the shared context exists; if libusb cannot start, opening later returns
        // aErrNotFound.
        Lumastrix_libusb_init();
        device->cursor = device->read_buffer;
    }
    return device;
}

aErr lxusb_destroy(lxusb_device** holder)
{
    if (!holder || !*holder)
        return aErrParam;
    lxusb_device* device = *holder;
    // The handle is closed without releasing its interface.
    if (device->handle)
        libusb_close(device->handle);
    // A transfer whose cancellation never completed is left alone: libusb may
    // still write to it.
    if (device->in_transfer && !device->in_flight)
        libusb_free_transfer(device->in_transfer);
    if (device->fd >= 0)
        close(device->fd);
    delete device;
    *holder = NULL;
    return aErrNone;
}

// Four consecutive I/O errors are absorbed (the fifth fails the device for
// good): a transfer that fails once in a while must not bring a link down.
static aErr _handleErrorTolerance(lxusb_device* device, aErr result)
{
    // Any result other than aErrIO, aErrNotReady included, resets the run of errors.
    if (result != aErrIO) {
        device->error_count = 0;
        return result;
    }
    uint8_t before = device->error_count.fetch_add(1);
    // fetch_add returns the count before this error: with a limit of 4, errors one to four return
    // aErrNone and the fifth sets the failed state, which sTransferStateCheck then turns into
    // aErrIO on every later transfer.
    if (before < LXUSB_TOLERATED_IO_ERRORS)
        return aErrNone;
    // Clamped so a record failing on and on never wraps the count back to a tolerated value.
    device->error_count = LXUSB_TOLERATED_IO_ERRORS + 1;   // no wrap-around
    device->state = LXUSB_STATE_FAILED;
    return aErrIO;
}

// How long the reading side waits at most for the IN transfer to come back:
// its own time-out ends it, so this only guards against a libusb that never
// hands it back.
static std::chrono::steady_clock::time_point sReadGuard(void)
{
    // Twice the IN transfer's own time-out, so the transfer normally ends first and reports its
    // status.
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * LXUSB_READ_TIMEOUT_MS);
}

// ---------------------------------------------------------------------------
// Dispatch

aErr lxusb_open_lumastrix_device(lxusb_device* device, const char* serialText)
{
    // Each dispatcher checks only the pointers; the path function checks the mode and state.
    if (!device || !serialText)
        return aErrParam;
    return device->use_libusb ? lxusb_open_lumastrix_USBlib_device(device, serialText)
                              : lxusb_open_lumastrix_kernel_device(device, serialText);
}

aErr lxusb_write_to_device(lxusb_device* device, const uint8_t* data, size_t length)
{
    if (!device || !data)
        return aErrParam;
    return device->use_libusb ? lxusb_write_to_USBlib_device(device, data, length)
                              : lxusb_write_to_kernel_device(device, data, length);
}

aErr lxusb_get_from_device(lxusb_device* device, uint8_t* byte)
{
    if (!device || !byte)
        return aErrParam;
    return device->use_libusb ? lxusb_get_from_USBlib_device(device, byte)
                              : lxusb_get_from_kernel_device(device, byte);
}

aErr lxusb_close_lumastrix_device(lxusb_device* device)
{
    if (!device)
        return aErrParam;
    return device->use_libusb ? lxusb_close_lumastrix_USBlib_device(device)
                              : lxusb_close_lumastrix_kernel_device(device);
}

// ---------------------------------------------------------------------------
// libusb path

static aErr sMapClaimError(int err)
{
    switch (err) {
    case LIBUSB_ERROR_BUSY:
    // A busy interface and a vanished device are both reported as busy.
    case LIBUSB_ERROR_NO_DEVICE: return aErrBusy;
    case LIBUSB_ERROR_ACCESS: return aErrPermission;
    default: return aErrUnknown;
    }
}

// Opens the device when it is a module whose serial-number string is exactly
// the serial text; null otherwise.
static libusb_device_handle* sOpenIfSerialMatches(libusb_device* usbDevice, const char* serialText)
{
    libusb_device_handle* handle = NULL;
    if (!is_lumastrix_device(usbDevice) || libusb_open(usbDevice, &handle) != LIBUSB_SUCCESS)
        return NULL;
    struct libusb_device_descriptor descriptor;
    // One byte larger than the length passed and zeroed, so the text stays terminated for strcmp.
    unsigned char text[LXUSB_SERIAL_DESCRIPTOR_MAX + 1] = {0};
    if (libusb_get_device_descriptor(usbDevice, &descriptor) == LIBUSB_SUCCESS
        && descriptor.iSerialNumber != 0
        && libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                              LXUSB_SERIAL_DESCRIPTOR_MAX) >= 0
        && strcmp(reinterpret_cast<const char*>(text), serialText) == 0)
        return handle;
    // Any mismatch or failed read closes the handle it opened, so nothing leaks while the list is
    // scanned.
    libusb_close(handle);
    return NULL;
}

// Finds the endpoints and claims the interface of a freshly opened module.
static aErr sClaimModuleInterface(lxusb_device* device)
{
    // A module without the expected interface or both endpoints counts as a configuration error.
    if (find_usb_endpoints(device) != LIBUSB_SUCCESS)
        return aErrConfiguration;
    int err = libusb_claim_interface(device->handle, device->interface_number);
    return err == LIBUSB_SUCCESS ? aErrNone : sMapClaimError(err);
}

aErr lxusb_open_lumastrix_USBlib_device(lxusb_device* device, const char* serialText)
{
    if (!device || !serialText)
        return aErrParam;
    if (!device->use_libusb)
        return aErrMode;
    // A record whose state is LXUSB_STATE_NONE is refused.
    if (device->state == LXUSB_STATE_NONE)
        return aErrResource;
    libusb_context* context = Lumastrix_libusb_context();
    if (!context)
        return aErrNotFound;   // no USB on this machine: no modules either

    libusb_device** list = NULL;
    ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0)
        return aErrNotFound;
    libusb_device_handle* handle = NULL;
    // The first device whose serial matches ends the scan.
    for (ssize_t i = 0; i < count && !handle; i++)
        handle = sOpenIfSerialMatches(list[i], serialText);

    aErr err = aErrNotFound;
    if (handle) {
        snprintf(device->serial, sizeof device->serial, "%s", serialText);
        device->handle = handle;
        // Marked opened before the claim so a failure below is seen as an open handle being
        // closed.
        device->state = LXUSB_STATE_OPENED;
        err = sClaimModuleInterface(device);
        // The IN transfer is allocated only once per record and reused by later opens.
        if (err == aErrNone && !device->in_transfer && !(device->in_transfer = libusb_alloc_transfer(0))) {
            libusb_release_interface(device->handle, device->interface_number);
            err = aErrMemory;
        }
        if (err == aErrNone) {
            device->available = 0;
            device->cursor = device->read_buffer;
            device->error_count = 0;
            device->in_done = false;
            device->state = LXUSB_STATE_READY;
        } else {
            device->state = LXUSB_STATE_CLOSED;
            libusb_close(device->handle);
            device->handle = NULL;
        }
    }
    // The handle kept above holds its own reference to its device, so the list can be freed with
    // its references dropped.
    libusb_free_device_list(list, 1);
    return err;
}

aErr lxusb_close_lumastrix_USBlib_device(lxusb_device* device)
{
    if (!device)
        return aErrParam;
    // A record without a handle answers aErrMode, so closing twice is refused.
    if (!device->use_libusb || !device->handle)
        return aErrMode;
    {
        // A read under way is cancelled, not waited out: the close takes as
        // long as libusb needs to hand the cancelled transfer back.
        std::lock_guard<std::mutex> reading(device->read_lock);
        // The read lock keeps a reader from taking the transfer while it is cancelled; the wait
        // lasts until sReadDone clears in_flight or the guard passes.
        if (device->in_flight && libusb_cancel_transfer(device->in_transfer) == LIBUSB_SUCCESS)
            Lumastrix_libusb_await([device] { return !device->in_flight.load(); }, sReadGuard());
        device->in_done = false;
        device->available = 0;
    }
    libusb_release_interface(device->handle, device->interface_number);
    libusb_close(device->handle);
    device->handle = NULL;
    device->state = LXUSB_STATE_CLOSED;
    device->interface_number = 0;
    device->in_endpoint = 0;
    device->out_endpoint = 0;
    return aErrNone;
}

// The state tells whether a transfer may be tried now; aErrNone when it may.
static aErr sTransferStateCheck(lxusb_device* device, const char* message)
{
    int32_t state = device->state;
    switch (state) {
    case LXUSB_STATE_READY: return aErrNone;
    case LXUSB_STATE_CLOSED: return aErrConnection;
    case LXUSB_STATE_CREATED:
    // Created and opened records have no claimed interface yet: not ready rather than failed.
    case LXUSB_STATE_OPENED: return aErrNotReady;
    default:
        // Any other state, such as failed, is traced and reported as an I/O error.
        aDebug_Trace(aDEBUG_USB, message, state);
        return aErrIO;
    }
}

static bool sHandOutByte(lxusb_device* device, uint8_t* byte)
{
    if (device->available <= 0)
        return false;
    *byte = *device->cursor++;
    // cursor and available move together, so available always counts the bytes from cursor on.
    device->available--;
    return true;
}

static void LIBUSB_CALL sReadDone(libusb_transfer* transfer)
{
    // Runs on whichever thread handles libusb events, possibly not the one that submitted.
    lxusb_device* device = static_cast<lxusb_device*>(transfer->user_data);
    device->in_status = transfer->status;
    device->in_received = transfer->actual_length;
    // in_flight is cleared before in_done is set; the close waits on the first, readers on the
    // second.
    device->in_flight = false;
    device->in_done = true;
}

// Submits the IN transfer of up to LXUSB_READ_BUFFER_SIZE bytes with the
// LXUSB_READ_TIMEOUT_MS time-out, unless one is under way or done, or bytes
// are held. A refused submission counts as a transfer that failed. read_lock held.
static void sArmRead(lxusb_device* device)
{
    // Skipped while a transfer is out or its result not yet taken, or bytes are still held, so
    // read_buffer is never overwritten under a reader.
    if (device->in_flight || device->in_done || device->available > 0 || device->state != LXUSB_STATE_READY)
        return;
    libusb_fill_bulk_transfer(device->in_transfer, device->handle, device->in_endpoint, device->read_buffer,
                              LXUSB_READ_BUFFER_SIZE, sReadDone, device, LXUSB_READ_TIMEOUT_MS);
    // Set before submitting because another thread handling events may complete the transfer
    // before submit returns; setting it afterwards could undo sReadDone's clear.
    device->in_flight = true;
    int err = libusb_submit_transfer(device->in_transfer);
    if (err == LIBUSB_SUCCESS)
        return;
    device->in_flight = false;
    // A refused submission is recorded as a finished failed transfer, so sTakeRead reports it like
    // any other.
    device->in_status = err == LIBUSB_ERROR_NO_DEVICE ? LIBUSB_TRANSFER_NO_DEVICE : LIBUSB_TRANSFER_ERROR;
    device->in_received = 0;
    device->in_done = true;
}

static bool sTimedOutEmpty(const lxusb_device* device)
{
    return device->in_status == LIBUSB_TRANSFER_TIMED_OUT && device->in_received == 0;
}

// Takes the completed IN transfer: aErrNone with the received bytes
// available (possibly none), aErrNotReady when nothing came, or aErrIO.
// read_lock held, in_done set.
static aErr sTakeRead(lxusb_device* device)
{
    int status = device->in_status;
    int received = device->in_received;
    // Clearing in_done here lets the next sArmRead submit again.
    device->cursor = device->read_buffer;
    device->available = 0;
    device->in_done = false;
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        device->available = received;
        return aErrNone;
    case LIBUSB_TRANSFER_TIMED_OUT:
        // A transfer that timed out after receiving some bytes still delivers them.
        device->available = received;
        return received > 0 ? aErrNone : aErrNotReady;
    case LIBUSB_TRANSFER_STALL:
        // A stalled endpoint is cleared and reported as not ready instead of as a failure.
        libusb_clear_halt(device->handle, device->in_endpoint);
        return aErrNotReady;
    case LIBUSB_TRANSFER_CANCELLED:
        // A cancelled transfer, as made by the close, is no error either.
        return aErrNotReady;
    default:
        aDebug_Trace(aDEBUG_USB, "libusb READ error bulk transfer: %d\n",
                     status == LIBUSB_TRANSFER_NO_DEVICE ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_IO);
        return aErrIO;
    }
}

aErr lxusb_get_from_USBlib_device(lxusb_device* device, uint8_t* byte)
{
    if (!device || !byte)
        return aErrParam;
    if (!device->use_libusb)
        return aErrMode;
    std::lock_guard<std::mutex> reading(device->read_lock);
    // Bytes still held are handed out without any USB traffic.
    if (sHandOutByte(device, byte))
        return aErrNone;
    aErr err = sTransferStateCheck(device, "libusb READ error dev state: %d\n");
    if (err == aErrNone) {
        // Nothing held: one transfer, waited for up to its own time-out.
        sArmRead(device);
        Lumastrix_libusb_await([device] { return device->in_done.load(); }, sReadGuard());
        // in_done still false means the guard passed with the transfer out: no result yet, and it
        // stays armed.
        err = device->in_done ? sTakeRead(device) : aErrNotReady;
    }
    err = _handleErrorTolerance(device, err);
    // An absorbed error or an empty transfer leaves no byte: "not ready"
    // keeps the stream's promise that aErrNone always delivers one.
    if (err == aErrNone && !sHandOutByte(device, byte))
        err = aErrNotReady;
    return err;
}

// Bytes a transfer reports as gone out, within what was offered.
static size_t sMoved(int transferred, size_t offered)
{
    // Clamps a negative count to 0 and an over-reported one to offered: 70 reported for 64 offered
    // gives 64.
    return transferred > 0 ? (static_cast<size_t>(transferred) < offered ? static_cast<size_t>(transferred) : offered) : 0;
}

// One attempt at a chunk of at most LXUSB_WRITE_CHUNK bytes; *moved tells how
// many of its bytes went out. aErrNone when all did, aErrIO after a failure,
// aErrNotReady after a cleared halt (no failure, just try again).
static aErr sWriteChunk(lxusb_device* device, const uint8_t* data, size_t length, size_t* moved)
{
    // A local copy because libusb_bulk_transfer takes a non-const buffer; the caller never passes
    // more than LXUSB_WRITE_CHUNK bytes.
    uint8_t chunk[LXUSB_WRITE_CHUNK] = {0};
    memcpy(chunk, data, length);
    int sent = 0;
    int err = libusb_bulk_transfer(device->handle, device->out_endpoint, chunk,
                                   static_cast<int>(length), &sent, LXUSB_WRITE_TIMEOUT_MS);
    *moved = err == LIBUSB_SUCCESS ? length : sMoved(sent, length);
    if (err == LIBUSB_SUCCESS)
        return aErrNone;
    if (err == LIBUSB_ERROR_PIPE) {
        // After a cleared halt the bytes already moved stay counted and the caller retries only
        // the rest.
        int cleared = libusb_clear_halt(device->handle, device->out_endpoint);
        if (cleared == LIBUSB_SUCCESS)
            return aErrNotReady;
        aDebug_Trace(aDEBUG_USB, "libusb WRITE error clearing halt: %d\n", cleared);
        return aErrIO;
    }
    // One immediate second try for the part that did not go out.
    int more = 0;
    // Example: 40 of 64 bytes went out, so this sends 24 bytes starting at chunk + 40, and success
    // makes moved 64.
    err = libusb_bulk_transfer(device->handle, device->out_endpoint, chunk + *moved,
                               static_cast<int>(length - *moved), &more, LXUSB_WRITE_TIMEOUT_MS);
    *moved = err == LIBUSB_SUCCESS ? length : *moved + sMoved(more, length - *moved);
    if (err == LIBUSB_SUCCESS)
        return aErrNone;
    aDebug_Trace(aDEBUG_USB, "libusb WRITE error bulk transfer: %d\n", err);
    return aErrIO;
}

aErr lxusb_write_to_USBlib_device(lxusb_device* device, const uint8_t* data, size_t length)
{
    if (!device || !data)
        return aErrParam;
    if (!device->use_libusb)
        return aErrMode;
    aErr result = sTransferStateCheck(device, "libusb WRITE error dev state: %d\n");
    if (result == aErrNone) {
        size_t sent = 0;
        // Each attempt sends one chunk, so the limit bounds chunks and retries together: 150 bytes
        // in chunks of 64 take three attempts (64, 64, 22) when all succeed.
        for (int attempts = 0; sent < length && attempts < LXUSB_WRITE_MAX_ATTEMPTS; attempts++) {
            size_t chunk = length - sent < LXUSB_WRITE_CHUNK ? length - sent : LXUSB_WRITE_CHUNK;
            size_t moved = 0;
            aErr err = sWriteChunk(device, data + sent, chunk, &moved);
            // Only what did not go out is tried again: a byte sent twice
            // would corrupt the frame it belongs to.
            sent += moved;
            if (err == aErrIO)
                result = aErrIO;   // stays so even when later chunks go out
        }
        // Bytes left unsent give aErrWrite, which overrides aErrIO and, not being aErrIO, resets
        // the error count.
        if (sent < length)
            result = aErrWrite;
    }
    // An I/O error after which every byte went out still counts toward the tolerated limit.
    return _handleErrorTolerance(device, result);
}

// ---------------------------------------------------------------------------
// Kernel driver path

aErr lxusb_open_lumastrix_kernel_device(lxusb_device* device, const char* serialText)
{
    if (!device || !serialText)
        return aErrParam;
    if (device->use_libusb)
        return aErrMode;
    snprintf(device->serial, sizeof device->serial, "%s", serialText);
    char path[aFILE_MAXPATH + 1];
    lxusb_kernel_node_path(device->serial, path, sizeof path);
    // Opened without O_NONBLOCK; O_CLOEXEC keeps the node from passing to a child program.
    device->fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (device->fd < 0) {
        device->state = LXUSB_STATE_CLOSED;
        // A node held elsewhere gives busy, any other failure an I/O error.
        return errno == EBUSY ? aErrBusy : aErrIO;
    }
    device->state = LXUSB_STATE_READY;
    return aErrNone;
}

aErr lxusb_get_from_kernel_device(lxusb_device* device, uint8_t* byte)
{
    if (!device || !byte)
        return aErrParam;
    if (device->use_libusb || device->fd < 0)
        return aErrMode;
    // One byte per call; errno is only consulted when read returns a negative count.
    ssize_t n = read(device->fd, byte, 1);
    if (n == 1)
        return aErrNone;
    if (n == 0 || errno == EFAULT || errno == EAGAIN || errno == EINTR)
        return aErrNotReady;
    return aErrIO;
}

aErr lxusb_write_to_kernel_device(lxusb_device* device, const uint8_t* data, size_t length)
{
    if (!device || !data)
        return aErrParam;
    if (device->use_libusb || device->fd < 0)
        return aErrMode;
    size_t sent = 0;
    // Short writes are continued from where they stopped, for at most LXUSB_KERNEL_MAX_WRITES
    // calls; any negative return ends with aErrIO.
    for (int calls = 0; sent < length && calls < LXUSB_KERNEL_MAX_WRITES; calls++) {
        ssize_t n = write(device->fd, data + sent, length - sent);
        if (n < 0)
            return aErrIO;
        sent += static_cast<size_t>(n);
    }
    return sent == length ? aErrNone : aErrIO;
}

aErr lxusb_close_lumastrix_kernel_device(lxusb_device* device)
{
    if (!device)
        return aErrParam;
    if (device->use_libusb)
        return aErrMode;
    if (device->fd < 0)
        return aErrNone;
    int fd = device->fd;
    // Cleared before closing, so a failed close leaves no descriptor to be closed a second time;
    // that failure returns aErrCancel with the state unchanged.
    device->fd = -1;
    if (close(fd) != 0)
        return aErrCancel;
    device->state = LXUSB_STATE_CLOSED;
    return aErrNone;
}

static aErr sWaitForUSBlibDevice(lxusb_device* device, uint32_t timeoutMs)
{
    std::lock_guard<std::mutex> reading(device->read_lock);
    // Returns at once when bytes or a finished transfer wait, or when the state forbids a read, so
    // the following read reports the state itself.
    if (device->available > 0 || device->in_done || device->state != LXUSB_STATE_READY)
        return aErrNone;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        sArmRead(device);
        // The deadline covers all rounds together, not each transfer.
        if (!Lumastrix_libusb_await([device] { return device->in_done.load(); }, deadline))
            return aErrTimeout;
        // A transfer that timed out with nothing is no news, and no failure.
        if (!sTimedOutEmpty(device))
            return aErrNone;
        // An empty time-out is taken so the next round can re-arm, and passing aErrNotReady to the
        // tolerance check resets the error count.
        sTakeRead(device);
        _handleErrorTolerance(device, aErrNotReady);
    }
}

aErr lxusb_wait_for_device(lxusb_device* device, uint32_t timeoutMs)
{
    if (!device)
        return aErrParam;
    if (device->use_libusb)
        return sWaitForUSBlibDevice(device, timeoutMs);
    if (device->fd < 0)
        return aErrMode;
    struct pollfd pfd = {device->fd, POLLIN, 0};
    // Clamped because poll takes an int time-out.
    int timeout = timeoutMs > INT32_MAX ? INT32_MAX : static_cast<int>(timeoutMs);
    return poll(&pfd, 1, timeout) == 0 ? aErrTimeout : aErrNone;
}

// ---------------------------------------------------------------------------
// Gate (libusb path)

aErr lxusb_gate_wait(lxusb_device* device, uint32_t timeoutMs)
{
    if (!device || !device->use_libusb)
        return aErrParam;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // While the gate is closed the caller only sleeps on the condition variable until woken or the
    // deadline passes, and the wake flag is consumed.
    if (!device->gate_open) {
        std::unique_lock<std::mutex> hold(device->gate_lock);
        device->gate_changed.wait_until(hold, deadline, [device] { return device->gate_woken.load(); });
        return device->gate_woken.exchange(false) ? aErrNone : aErrTimeout;
    }
    {
        // Submitted here unless a reader is at work (which then does it).
        std::unique_lock<std::mutex> reading(device->read_lock, std::try_to_lock);
        if (reading.owns_lock())
            sArmRead(device);
    }
    // Handles events until a transfer finishes, a wake arrives or the gate closes; lxusb_gate_open
    // and lxusb_gate_wake interrupt the event handler so this re-tests at once.
    bool ended = Lumastrix_libusb_await(
        [device] { return device->in_done.load() || device->gate_woken.load() || !device->gate_open.load(); },
        deadline);
    // A wake is consumed first, so it is reported even when the deadline also passed.
    if (device->gate_woken.exchange(false))
        return aErrNone;
    // Closing the gate with no data ends the wait as aErrTimeout.
    return ended && device->in_done ? aErrNone : aErrTimeout;
}

aErr lxusb_gate_open(lxusb_device* device, bool open)
{
    if (!device || !device->use_libusb)
        return aErrParam;
    {
        std::lock_guard<std::mutex> hold(device->gate_lock);
        // Changed under gate_lock, the lock the closed-gate sleeper waits with.
        device->gate_open = open;
    }
    // The sleeper may be handling libusb's events: it must leave them to the
    // thread that reads now, or it would be the one woken by the reply.
    libusb_context* context = Lumastrix_libusb_context();
    // Only closing interrupts: a thread inside lxusb_gate_wait's event handling then returns and
    // sees the gate closed.
    if (!open && context)
        libusb_interrupt_event_handler(context);
    return aErrNone;
}

bool lxusb_gate_held(lxusb_device* device)
{
    // Held while bytes or a finished transfer wait to be taken.
    return device && device->use_libusb && (device->available > 0 || device->in_done);
}

aErr lxusb_gate_wake(lxusb_device* device)
{
    if (!device || !device->use_libusb)
        return aErrParam;
    {
        std::lock_guard<std::mutex> hold(device->gate_lock);
        // Set under gate_lock so a sleeper between testing its predicate and waiting cannot miss
        // it.
        device->gate_woken = true;
    }
    // notify_all wakes a closed-gate sleeper, and the interrupt below ends an open-gate wait that
    // is handling events.
    device->gate_changed.notify_all();
    libusb_context* context = Lumastrix_libusb_context();
    if (context)
        libusb_interrupt_event_handler(context);
    return aErrNone;
}
