#ifndef _aWeaveDiscovery_H_
#define _aWeaveDiscovery_H_

// Finding link servers (AWEAVE specifiers): the part multicast discovery
// (aWeaveDiscovery.cpp) and beacon discovery (aBeaconDiscovery.cpp) share,
// and the beacon constants the link server answers with.

#include <stdint.h>

#include <vector>

#include "aDefs.h"
#include "discover.h"

// Beacons: UDP port, the 20-character discovery beacon (without its zero),
// publication interval, and the receives of one discovery.
#define aBEACON_PORT 8585
#define DISCOVERY_BEACON_FILTER "Lumastrix2-Discovery"
#define aBEACON_FILTER_SIZE 20
#define aBEACON_INTERVAL_MS 100
#define aBEACON_RECEIVE_TIMEOUT_MS 100
#define aBEACON_RECEIVES 22
// A server publishes its specifier this long after the last discovery beacon it heard.
#define aBEACON_PUBLISH_MS 2000

// The specifiers one enumeration has reported: a module heard twice (from
// two servers, or by two beacons) is reported once.
class aWeaveSeenList {
public:
    bool Known(uint32_t serialNumber) const;
    void Add(const linkSpec& spec) { seen_.push_back(spec); }

private:
    std::vector<linkSpec> seen_;
};

// Beacon discovery on the interface given as dotted text (the link-sharing
// seam's discoverByBeacon).
uint8_t aBeaconDiscovery_Enumerate(aDiscoveryCallback callback, void* reference, const char* interfaceText);

#endif
