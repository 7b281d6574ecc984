#ifndef _aLinkSharing_H_
#define _aLinkSharing_H_

// The seam between the library and what link sharing needs of ZeroMQ and
// CZMQ: the link server, its client stream and beacon discovery. Only the
// files behind this table call ZeroMQ or CZMQ, and they make a shared
// library of their own (liblumastrix_sharing); the link layer and discovery
// reach them through the table, so that they are loaded when a link is
// first shared instead of at start. The library resolves what it uses of the
// rest of the library against the program, which exports its symbols for it.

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
} aLinkSharing;

// The table, loaded from liblumastrix_sharing on the first call; never null.
// When the library cannot be loaded (the reason is traced under
// aDEBUG_SERVER) every operation fails: null servers, aErrResource, no
// link servers found.
const aLinkSharing* aLinkSharing_Get(void);

// The library's own entry point, which aLinkSharing_Get looks up.
extern "C" const aLinkSharing* aLinkSharing_Table(void);

#endif
