/*
 * Wraps a USB device, chosen by its serial number, as an aStream. Creation allocates an aUSBStream
 * that holds the lxusb device and a check marker, then opens the device by the serial number
 * written as text. It then registers static callbacks that each validate the handle before
 * forwarding to the matching lxusb call. Put is a one-byte Write. Gate callbacks are added only
 * when no kernel driver serves the device. Delete releases the handle only after the device closes
 * without error.
 */
#include "aStream.h"

#include <stdio.h>
#include <stdlib.h>

#include "lxusb_driver.h"

// check holds this value from creation until a successful delete, which sets check to 0 before
// freeing the handle.
#define aUSBSTREAM_CHECK 0xDEAD

typedef struct aUSBStream {
    uint32_t serialNumber;
    lxusb_device* device;
    uint16_t check;   // aUSBSTREAM_CHECK while valid
} aUSBStream;

// A null reference or a handle without the marker fails; each callback then returns aErrParam.
#define aVALIDUSBS(s) ((s) != NULL && (s)->check == aUSBSTREAM_CHECK)

static aErr sUSBStreamGet(uint8_t* byte, void* reference)
{
    aUSBStream* us = static_cast<aUSBStream*>(reference);
    if (!aVALIDUSBS(us))
        return aErrParam;
    // The lxusb result is passed back unchanged.
    return lxusb_get_from_device(us->device, byte);
}

static aErr sUSBStreamWrite(const uint8_t* data, size_t length, void* reference)
{
    aUSBStream* us = static_cast<aUSBStream*>(reference);
    if (!aVALIDUSBS(us))
        return aErrParam;
    return lxusb_write_to_device(us->device, data, length);
}

static aErr sUSBStreamPut(const uint8_t* byte, void* reference)
{
    // A single byte goes through Write, so Put and Write share one validation and one device call.
    return sUSBStreamWrite(byte, 1, reference);
}

static aErr sUSBStreamWait(uint32_t timeoutMs, void* reference)
{
    aUSBStream* us = static_cast<aUSBStream*>(reference);
    if (!aVALIDUSBS(us))
        return aErrParam;
    return lxusb_wait_for_device(us->device, timeoutMs);
}

static aErr sUSBStreamGateWait(uint32_t timeoutMs, void* reference)
{
    aUSBStream* us = static_cast<aUSBStream*>(reference);
    return aVALIDUSBS(us) ? lxusb_gate_wait(us->device, timeoutMs) : aErrParam;
}

static aErr sUSBStreamGateOpen(bool open, void* reference)
{
    aUSBStream* us = static_cast<aUSBStream*>(reference);
    return aVALIDUSBS(us) ? lxusb_gate_open(us->device, open) : aErrParam;
}

static bool sUSBStreamGateHeld(void* reference)
{
    aUSBStream* us = static_cast<aUSBStream*>(reference);
    // A bool result cannot carry aErrParam, so an invalid handle reads as a gate not held.
    return aVALIDUSBS(us) && lxusb_gate_held(us->device);
}

static aErr sUSBStreamGateWake(void* reference)
{
    aUSBStream* us = static_cast<aUSBStream*>(reference);
    return aVALIDUSBS(us) ? lxusb_gate_wake(us->device) : aErrParam;
}

static aErr sUSBStreamDelete(void* reference)
{
    aUSBStream* us = static_cast<aUSBStream*>(reference);
    if (!aVALIDUSBS(us))
        return aErrParam;
    // A failed close leaves the handle allocated and still marked valid, and the close error is
    // returned.
    aErr err = lxusb_close_lumastrix_device(us->device);
    if (err == aErrNone) {
        lxusb_destroy(&us->device);
        us->check = 0;
        free(us);
    }
    return err;
}

aErr aStream_CreateUSB(uint32_t serialNumber, aStreamRef* stream)
{
    // Serial number 0 is refused as a parameter error.
    if (!stream || serialNumber == 0)
        return aErrParam;
    *stream = NULL;
    // This decides the argument passed to lxusb_create_usb below and whether the gate callbacks
    // are installed.
    bool kernelNode = lxusb_is_kernel_driver_installed(serialNumber);
    aUSBStream* us = static_cast<aUSBStream*>(calloc(1, sizeof(aUSBStream)));
    if (!us)
        return aErrMemory;
    us->serialNumber = serialNumber;
    // The marker is set before any callback can receive this handle.
    us->check = aUSBSTREAM_CHECK;

    char serialText[LXUSB_SERIAL_TEXT_SIZE];
    // The formatted serial is bounded by the buffer size; snprintf truncates rather than overruns.
    snprintf(serialText, sizeof serialText, LUMASTRIX_USB_SERIAL_FORMAT, serialNumber);
    us->device = lxusb_create_usb(kernelNode ? 0 : 1);
    if (!us->device) {
        free(us);
        return aErrResource;
    }
    // If the open fails, the device object and handle are released and the open error is returned
    // unchanged.
    aErr err = lxusb_open_lumastrix_device(us->device, serialText);
    if (err != aErrNone) {
        lxusb_destroy(&us->device);
        free(us);
        return err;
    }
    aStreamRef created = aStream_Create(sUSBStreamGet, sUSBStreamPut, sUSBStreamWrite,
                                        sUSBStreamDelete, us);
    // Cleanup runs in reverse order of setup: close, then destroy, then free.
    if (!created) {
        lxusb_close_lumastrix_device(us->device);
        lxusb_destroy(&us->device);
        free(us);
        return aErrMemory;
    }
    // Both backends get the wait callback; only the gate depends on the kernel driver.
    aStream_SetWait(created, sUSBStreamWait);
    // Through libusb a caller awaiting a reply takes the transfer in itself
    // while the link's reader stays asleep behind the gate.
    if (!kernelNode)
        aStream_SetGate(created, sUSBStreamGateWait, sUSBStreamGateOpen, sUSBStreamGateHeld, sUSBStreamGateWake);
    *stream = created;
    return aErrNone;
}
