// Finding link servers on a network with CZMQ's beacons: publish the
// discovery beacon, listen for the servers' specifiers.

#include <czmq.h>
#include <string.h>

#include "aDebug.h"
#include "aWeaveDiscovery.h"
#include "aZeroMQ.h"
#include "zBeaconInterface.h"

namespace {

// The beacon's own host address on the chosen interface; empty when CZMQ
// found no interface to beacon on.
bool sConfigure(zactor_t* beacon)
{
    zsock_send(beacon, "si", "CONFIGURE", aBEACON_PORT);
    char* hostname = zstr_recv(beacon);
    bool usable = hostname && *hostname;
    aDebug_Trace(aDEBUG_DISCOVERY, "Beacon hostname(_findLinkSpecs_beacon): %s - Port: %d\n",
                 hostname ? hostname : "", aBEACON_PORT);
    zstr_free(&hostname);
    return usable;
}

uint8_t _findLinkSpecs_beacon(aDiscoveryCallback callback, void* reference)
{
    zactor_t* beacon = zactor_new(zbeacon, NULL);
    if (!beacon)
        return 0;
    uint8_t count = 0;
    if (sConfigure(beacon)) {
        zsock_send(beacon, "sbi", "PUBLISH", DISCOVERY_BEACON_FILTER, aBEACON_FILTER_SIZE, aBEACON_INTERVAL_MS);
        zsock_send(beacon, "sb", "SUBSCRIBE", "", 0);
        zsock_set_rcvtimeo(beacon, aBEACON_RECEIVE_TIMEOUT_MS);
        aWeaveSeenList seen;
        bool goOn = true;
        for (int receive = 0; receive < aBEACON_RECEIVES && goOn; receive++) {
            char* sender = zstr_recv(beacon);
            if (!sender)
                continue;
            zstr_free(&sender);
            zframe_t* content = zframe_recv(beacon);
            linkSpec spec;
            // Anything else (other clients' discovery beacons) is no server.
            if (content && zframe_size(content) == sizeof spec) {
                memcpy(&spec, zframe_data(content), sizeof spec);
                if (!seen.Known(spec.serial_num)) {
                    aDebug_Trace(aDEBUG_DISCOVERY,
                                 "Got NEW linkSpec(beacon): SN: 0x%08X - Port: %d - Address: %d - Type: %d - Model: %d\n",
                                 spec.serial_num, spec.port, spec.ip_address, spec.type, spec.model);
                    seen.Add(spec);
                    goOn = aDiscovery_Report(callback, &spec, reference, &count);
                }
            }
            zframe_destroy(&content);
        }
        aDebug_Trace(aDEBUG_DISCOVERY, "Done with discovery");
        zstr_sendx(beacon, "SILENCE", NULL);
        zstr_sendx(beacon, "UNSUBSCRIBE", NULL);
    }
    zactor_destroy(&beacon);
    return count;
}

}  // namespace

uint8_t aBeaconDiscovery_Enumerate(aDiscoveryCallback callback, void* reference, const char* interfaceText)
{
    // CZMQ reads the interface setting when the beacon is configured: it is
    // held for the whole discovery.
    if (!zBeaconInterface_backupSetAndLock(interfaceText))
        return 0;
    uint8_t count = _findLinkSpecs_beacon(callback, reference);
    zBeaconInterface_restoreAndUnlock();
    return count;
}
