#ifndef _aLinkSharing_H_
#define _aLinkSharing_H_

// The seam between the library and what link sharing needs of ZeroMQ and
// CZMQ: the link server, its client stream, beacon discovery and CZMQ's
// interface list. Only the files behind this table call ZeroMQ or CZMQ; the
// link layer and discovery reach them through it, so a build can load them
// when a link is first shared instead of at start.

#include <stddef.h>
#include <stdint.h>

#include "aError.h"
#include "aStream.h"
#include "discover.h"

typedef struct aServer aServer;
typedef aServer* aServerRef;

typedef struct aLinkSharing {
    // aStream_CreateClient (aStream_ZeroMQClient.h).
    aErr (*createClientStream)(uint32_t address, uint16_t port, aStreamRef* stream);
    // The link server (aServer_ZeroMQ.h).
    aServerRef (*createServer)(int32_t linkId, uint32_t interfaceAddress, bool localOnly);
    aErr (*startServer)(aServerRef server);
    aErr (*getPort)(aServerRef server, uint16_t* port);
    aErr (*getInterface)(aServerRef server, uint32_t* address);
    aErr (*setModuleAddress)(aServerRef server, uint8_t address);
    aErr (*setModel)(aServerRef server, uint8_t model);
    aErr (*flushFIFO)(aServerRef server);
    aErr (*destroyServer)(aServerRef* server);
    // Beacon discovery of link servers on the interface given as dotted
    // text, holding the beacon interface lock throughout (aWeaveDiscovery.h).
    uint8_t (*discoverByBeacon)(aDiscoveryCallback callback, void* reference, const char* interfaceText);
    // aDiscovery_GetIPv4Interfaces (discover.h).
    size_t (*getIPv4Interfaces)(uint32_t* addresses, size_t capacity);
} aLinkSharing;

// The table; never null.
const aLinkSharing* aLinkSharing_Get(void);

#endif
