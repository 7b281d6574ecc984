/*
 * Reports module device nodes this process may not open for reading and writing, through a
 * caller's callback: first the kernel driver's node for a nonzero serial number, then each
 * libusb-listed module whose open fails with an access error, named by its usbfs path. A callback
 * returning false stops the search; the returned count stops at 255.
 */
#include "aDeviceAccess.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "lxusb_context.h"
#include "lxusb_driver.h"

// usbfs names a device by bus number and device address.
#define sUSBFS_NODE_FORMAT "/dev/bus/usb/%03u/%03u"

// Asked of the permission bits rather than by opening: closing a serial
// port drops its modem lines, which may reset what hangs on it.
bool aDeviceAccess_Denied(const char* path)
{
    if (!path || faccessat(AT_FDCWD, path, R_OK | W_OK, AT_EACCESS) == 0)
        return false;
    // A missing node (ENOENT) or any other failure does not count as denied.
    return errno == EACCES || errno == EPERM;
}

static bool sReport(aDeviceNodeCallback callback, const char* node, void* reference, uint8_t* count)
{
    // Saturates rather than wrapping, while the callback is still called.
    if (*count < UINT8_MAX)
        (*count)++;
    return callback(node, reference);
}

uint8_t aDeviceAccess_EnumerateDeniedUSB(uint32_t serialNumber, aDeviceNodeCallback callback, void* reference)
{
    if (!callback)
        return 0;
    uint8_t count = 0;
    if (serialNumber != 0) {
        char serialText[LXUSB_SERIAL_TEXT_SIZE];
        char node[aDEVICE_NODE_SIZE];
        snprintf(serialText, sizeof serialText, LUMASTRIX_USB_SERIAL_FORMAT, serialNumber);
        lxusb_kernel_node_path(serialText, node, sizeof node);
        // A false from the callback ends the whole search, skipping the libusb scan.
        if (aDeviceAccess_Denied(node) && !sReport(callback, node, reference, &count))
            return count;
    }

    if (!Lumastrix_libusb_context())
        Lumastrix_libusb_init();
    libusb_context* context = Lumastrix_libusb_context();
    // Without libusb only the kernel node's result counts.
    if (!context)
        return count;
    libusb_device** list = NULL;
    ssize_t devices = libusb_get_device_list(context, &list);
    if (devices < 0)
        return count;
    bool goOn = true;
    for (ssize_t i = 0; i < devices && goOn; i++) {
        libusb_device_handle* handle = NULL;
        if (!is_lumastrix_device(list[i]))
            continue;
        int rc = libusb_open(list[i], &handle);
        if (rc == LIBUSB_SUCCESS) {
            libusb_close(handle);
            continue;
        }
        // Other open failures, such as a busy or vanished device, are not reported.
        if (rc != LIBUSB_ERROR_ACCESS)
            continue;
        char node[aDEVICE_NODE_SIZE];
        snprintf(node, sizeof node, sUSBFS_NODE_FORMAT, libusb_get_bus_number(list[i]),
                 libusb_get_device_address(list[i]));
        goOn = sReport(callback, node, reference, &count);
    }
    libusb_free_device_list(list, 1);
    return count;
}
