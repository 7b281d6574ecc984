/*
 * Reports device nodes that exist but that this user may not open, with one error line per node
 * naming it, its kind and the udev rules. The Quorvel methods also raise permissionDenied_, which
 * these calls only set and never clear, so later steps can skip a generic failure message. USB
 * enumeration hands the display to its callback through a DeniedNodes struct.
 */
#include "Quorvel_permission.h"

#include "Quorvel.h"
#include "aDeviceAccess.h"

namespace {

struct DeniedNodes {
    QuorvelDisplayInterface* display;
};

// The reference is always the DeniedNodes built in _report_denied_usb.
bool _denied_usb_node(const char* node, void* reference)
{
    _report_no_permission(*static_cast<DeniedNodes*>(reference)->display, node, DEVICE_KIND_USB_MODULE);
    return true;
}

}  // namespace

void _report_no_permission(QuorvelDisplayInterface& display, const std::string& node, const char* kind)
{
    display.message(QuorvelDisplayInterface::LEVEL_ERROR,
                    "No permission to open %s (%s): install the udev rules that come with Quorvel "
                    "(man Quorvel, PERMISSIONS)",
                    node.c_str(), kind);
}

bool _report_if_denied(QuorvelDisplayInterface& display, const std::string& node, const char* kind)
{
    if (!aDeviceAccess_Denied(node.c_str()))
        return false;
    _report_no_permission(display, node, kind);
    return true;
}

int _report_denied_usb(QuorvelDisplayInterface& display, uint32_t serialNumber)
{
    DeniedNodes nodes = {&display};
    return aDeviceAccess_EnumerateDeniedUSB(serialNumber, _denied_usb_node, &nodes);
}

bool Quorvel::Report_Denied_USB(QuorvelDisplayInterface& display, uint32_t serialNumber)
{
    // The enumeration's count of denied modules; any count above zero counts as denied.
    bool denied = _report_denied_usb(display, serialNumber) > 0;
    permissionDenied_ = permissionDenied_ || denied;
    return denied;
}

bool Quorvel::Report_Denied_Nodes(QuorvelDisplayInterface& display, const std::vector<std::string>& nodes,
                                  const char* kind)
{
    bool denied = false;
    for (const std::string& node : nodes)
        denied = _report_if_denied(display, node, kind) || denied;
    permissionDenied_ = permissionDenied_ || denied;
    return denied;
}
