// The link server's record and lifecycle, and the packet helpers its threads share.

#include "aServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <string.h>

#include <new>

#include "aDebug.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aServerInternal.h"
#include "aUEI.h"

namespace {

// Binds the frontend: loopback only, or the interface served; the port the
// system chose is the frontend port.
bool _findPortAndBindSocket(aServer* server)
{
    // Loopback text is the default; it is converted from interfaceAddress only when serving a
    // network interface, and a failed conversion (0) fails the bind.
    char text[aDISCOVERY_IPV4_TEXT_SIZE] = "127.0.0.1";
    if (!server->localOnly && aDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text) == 0)
        return false;
    // The trailing "*" makes the bind take a free port and return its number, or a value of 0 or
    // below on failure.
    int port = server->localOnly ? zsock_bind(server->frontend, aSERVER_LOCAL_ENDPOINT)
                                 : zsock_bind(server->frontend, "tcp://%s:*", text);
    aDebug_Trace(aDEBUG_SERVER, "_findPortAndBindSocket: %d - %s\n", port, text);
    if (port <= 0)
        return false;
    server->frontendPort = static_cast<uint16_t>(port);
    return true;
}

// Runs both from aServer_Destroy and after a failed aServer_Start, so members set up by the start
// may be missing.
void _deinitServer(aServer* server)
{
    aDebug_Trace(aDEBUG_SERVER, "PIPE! - Task");
    // The filter runs under the link's filter lock: once this returns it
    // no longer runs, and its socket may go.
    aLink_InstallUserPacketFilter(server->linkId, NULL, NULL);
    // Both actors stop before the pairs and the frontend they poll are destroyed below.
    aZeroMQActor_Stop(&server->syncWorker);
    aZeroMQActor_Stop(&server->broker);
    aServer_StopDiscovery(server);
    aZeroMQPair_Destroy(&server->sync);
    aZeroMQPair_Destroy(&server->streaming);
    zsock_destroy(&server->frontend);
    delete server->pools;
    server->pools = NULL;
    aDebug_Trace(aDEBUG_SERVER, "server task exit");
}

bool _initServer(aServer* server)
{
    aDebug_Trace(aDEBUG_LINK, "_initServer:");
    // A fresh start owes no replies.
    server->pendingResponses = 0;
    server->frontend = zsock_new(ZMQ_ROUTER);
    if (!server->frontend)
        return false;
    // A reply or batch for a client whose socket has gone fails instead of
    // vanishing, so the broker can forget that client.
    zsock_set_router_mandatory(server->frontend, 1);
    // Allocated without throwing; a null list stops the chain below at its first test.
    server->pools = new (std::nothrow) std::list<aServerPacketPool>;
    // The mode decides the interface the frontend is bound to; the
    // discovery actor, which publishes the frontend's port, starts after it.
    bool ready = server->pools && _chooseDiscoveryMode(server) && _findPortAndBindSocket(server)
                 && aZeroMQPair_Create(&server->streaming) == aErrNone
                 && aZeroMQPair_Create(&server->sync) == aErrNone && _configureInterface(server);
    // The broker starts only once every socket and pair exists, since it uses them from its own
    // thread.
    if (ready)
        server->broker = aZeroMQActor_Start(_serverWorker_broker, server);
    // The sync worker starts only after the broker, which receives what it sends on the sync pair.
    if (server->broker)
        server->syncWorker = aZeroMQActor_Start(_serverWorker_syncCommands, server);
    // The filter goes in last, after both threads run, so on any earlier failure no link thread
    // sends on the streaming pair.
    ready = ready && server->broker && server->syncWorker
            && aLink_InstallUserPacketFilter(server->linkId, _streamingPacketFilter, server) == aErrNone;
    if (!ready) {
        aDebug_Trace(aDEBUG_SERVER, "Could not find open port");
        return false;
    }
    // Whatever the module said before the server stood is no reply to a client.
    aLink_DrainPackets(server->linkId, aLink_AcceptAll, NULL);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Packet helpers

bool _zFrame_To_aPacket(const uint8_t* bytes, size_t size, aPacket* packet)
{
    // Length must fit within the bytes received: a frame of size 5 allows a length of at most 3.
    // Trailing bytes beyond the length are accepted and ignored.
    if (!bytes || size < 2 || size > aPACKET_MAX_FRAME || bytes[1] > size - 2) {
        aDebug_Trace(aDEBUG_SERVER, "Bad content packet: dSize: %d\n", static_cast<int>(size));
        return false;
    }
    memset(packet, 0, sizeof *packet);
    packet->magic = aPACKET_MAGIC;
    packet->address = bytes[0];
    packet->length = bytes[1];
    memcpy(packet->data, bytes + 2, packet->length);
    // Counts the two header bytes, address and length, as received.
    packet->received = static_cast<uint8_t>(packet->length + 2);
    return true;
}

size_t aServer_PacketFrame(const aPacket* packet, uint8_t* frame)
{
    // Clamping keeps the frame within aPACKET_MAX_FRAME bytes; the return is the number of bytes
    // written, 2 to aPACKET_MAX_DATA + 2.
    uint8_t length = packet->length <= aPACKET_MAX_DATA ? packet->length : aPACKET_MAX_DATA;
    frame[0] = packet->address;
    frame[1] = length;
    memcpy(frame + 2, packet->data, length);
    return length + 2u;
}

bool _doesPacketContinue(const aPacket* packet)
{
    // Only a UEI byte packet with both the full-packet and continue flags set means more frames
    // follow.
    return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet);
}

// Route-control packets never get a reply; with byteTransfers, neither does any frame of a
// multi-packet write but its last.
bool _isResponseRequired(const aPacket* packet, bool byteTransfers)
{
    if (packet->address == aPACKET_ADDR_ROUTE)
        return false;
    return !(byteTransfers && _doesPacketContinue(packet));
}

// ---------------------------------------------------------------------------
// Lifecycle

aServerRef aServer_Create(int32_t linkId, uint32_t interfaceAddress, bool localOnly)
{
    aLinkEntryRef entry = aLinkManager_LookupByID(linkId);
    if (!entry) {
        aDebug_Trace(aDEBUG_SERVER, "Could not find device Item");
        return NULL;
    }
    aZeroMQ_Init();
    aServer* server = new (std::nothrow) aServer();
    if (!server)
        return NULL;
    server->linkId = linkId;
    // The link entry's identifier is taken as the server's serial.
    server->serial = entry->identifier;
    server->localOnly = localOnly;
    // Zero means loopback, stored in network byte order like any given address.
    server->interfaceAddress = interfaceAddress ? interfaceAddress : htonl(INADDR_LOOPBACK);
    return server;
}

aErr aServer_Start(aServerRef server)
{
    if (!server)
        return aErrParam;
    // On failure, the partly built state is torn down here, while the record itself stays
    // allocated for the caller.
    if (_initServer(server))
        return aErrNone;
    _deinitServer(server);
    return aErrResource;
}

aErr aServer_Destroy(aServerRef* holder)
{
    if (!holder || !*holder)
        return aErrParam;
    _deinitServer(*holder);
    // The record is freed only after its threads and sockets are gone.
    delete *holder;
    *holder = NULL;
    return aErrNone;
}

aErr aServer_GetPort(aServerRef server, uint16_t* port)
{
    if (!server || !port)
        return aErrParam;
    *port = server->frontendPort;
    return aErrNone;
}

aErr aServer_GetInterface(aServerRef server, uint32_t* address)
{
    if (!server || !address)
        return aErrParam;
    *address = server->interfaceAddress;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServerRef server, uint8_t address)
{
    if (!server)
        return aErrParam;
    server->moduleAddress = address;
    return aErrNone;
}

aErr aServer_SetModel(aServerRef server, uint8_t model)
{
    if (!server)
        return aErrParam;
    server->model = model;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServerRef server)
{
    // Flushing needs a running broker, which owns the response queue.
    if (!server || !server->broker)
        return aErrParam;
    aDebug_Trace(aDEBUG_SERVER, "aServer_FlushFIFO");
    // Only the first byte is set; the remaining seven are zero.
    uint8_t signal[aSERVER_FLUSH_SIGNAL_SIZE] = {aSERVER_FLUSH_SIGNAL};
    // One attempt on the broker's pipe; aErrIO when the signal could not be queued.
    return aZeroMQ_SendBytes(aZeroMQActor_Pipe(server->broker), signal, sizeof signal, 1) ? aErrNone : aErrIO;
}
