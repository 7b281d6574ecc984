// Finding link servers: the choice between multicast on this computer and
// beacons on a network, and the multicast exchange.

#include "aWeaveDiscovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include "aDebug.h"
#include "aLinkSharing.h"
#include "aMulticast.h"
#include "aTime.h"

namespace {

// The most interfaces looked at.
const size_t kInterfaceCapacity = 50;
// Tries for a reply port that another discovery holds: together longer than its receive.
const int kReplyPortAttempts = 30;
const uint32_t kReplyPortPauseMs = 50;

// Asks the server holding this offset's request port for its specifier.
void sAskOffset(int offset, aWeaveSeenList& seen, aDiscoveryCallback callback, void* reference, uint8_t* count,
                bool* goOn)
{
    uint32_t loopback = htonl(INADDR_LOOPBACK);
    uint32_t group = aMulticast_Group();
    // A discovery of another program may hold the reply port for one
    // receive: wait for it rather than miss the server.
    aMulticast* reply = NULL;
    for (int attempt = 0; !reply && attempt < kReplyPortAttempts; attempt++) {
        if (attempt > 0)
            aTime_MSSleep(kReplyPortPauseMs);
        reply = aMulticast_Create(loopback, group, static_cast<uint16_t>(aMULTICAST_REPLY_PORT + offset), false);
    }
    aMulticast* request = aMulticast_Create(loopback, group, static_cast<uint16_t>(aMULTICAST_REQUEST_PORT + offset), true);
    if (reply && request) {
        uint8_t bytes[aMULTICAST_REQUEST_SIZE];
        aMulticast_Request(bytes);
        linkSpec spec;
        int received = aMulticast_Send(request, bytes, sizeof bytes) == static_cast<int>(sizeof bytes)
                           ? aMulticast_Receive(reply, &spec, sizeof spec)
                           : -1;
        if (received == static_cast<int>(sizeof spec)) {
            aDebug_Trace(aDEBUG_DISCOVERY,
                         "Got NEW linkSpec(multicast: SN: 0x%08X - Port: %d - Address: %d - Type: %d\n",
                         spec.serial_num, spec.port, spec.ip_address, spec.type);
            if (seen.Known(spec.serial_num)) {
                // Reported already.
            } else if (spec.ip_address != loopback) {
                aDebug_Trace(aDEBUG_DISCOVERY, "We are in local mode, ignoring(2)");
            } else {
                seen.Add(spec);
                *goOn = aDiscovery_Report(callback, &spec, reference, count);
            }
        } else if (received != -1) {
            aDebug_Trace(aDEBUG_DISCOVERY, "Unknown Error sending request message: %d\n", received);
        }
    }
    aMulticast_Destroy(&reply);
    aMulticast_Destroy(&request);
}

uint8_t _findLinkSpecs_multicast(aDiscoveryCallback callback, void* reference)
{
    aWeaveSeenList seen;
    uint8_t count = 0;
    bool goOn = true;
    for (int offset = 0; offset < aMULTICAST_OFFSETS && goOn; offset++) {
        // A request port that can be bound is one no server holds.
        aMulticast* probe = aMulticast_Create(htonl(INADDR_LOOPBACK), aMulticast_Group(),
                                              static_cast<uint16_t>(aMULTICAST_REQUEST_PORT + offset), false);
        if (probe) {
            aMulticast_Destroy(&probe);
            continue;
        }
        sAskOffset(offset, seen, callback, reference, &count, &goOn);
    }
    return count;
}

}  // namespace

bool aWeaveSeenList::Known(uint32_t serialNumber) const
{
    for (const linkSpec& known : seen_)
        if (known.serial_num == serialNumber)
            return true;
    return false;
}

uint8_t aDiscovery_Enumerate_aWeaveModules(aDiscoveryCallback callback, void* reference, uint32_t networkInterface)
{
    if (!callback)
        return 0;
    const aLinkSharing* sharing = aLinkSharing_Get();
    // This computer only: its servers answer multicast on loopback.
    if (networkInterface == 0 || networkInterface == htonl(INADDR_LOOPBACK))
        return _findLinkSpecs_multicast(callback, reference);
    uint32_t interfaces[kInterfaceCapacity];
    size_t found = aDiscovery_GetIPv4Interfaces(interfaces, kInterfaceCapacity);
    aDebug_Trace(aDEBUG_DISCOVERY, "aDiscovery_Enumerate_aWeaveModules found count: %d\n", static_cast<int>(found));
    if (found == 0)
        return _findLinkSpecs_multicast(callback, reference);
    char text[aDISCOVERY_IPV4_TEXT_SIZE];
    if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0)
        return 0;
    aDebug_Trace(aDEBUG_DISCOVERY, "New Interface: %s\n", text);
    return sharing->discoverByBeacon(callback, reference, text);
}
