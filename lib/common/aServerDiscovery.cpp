// The link server's discovery answers: in beacon mode CZMQ's beacon actor
// (talked to by the broker), in multicast mode a responder thread on
// loopback. Nothing is answered while the module's model is not known.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <zmq.h>

#include "aDebug.h"
#include "aMulticast.h"
#include "aServerInternal.h"
#include "aTime.h"
#include "aWeaveDiscovery.h"
#include "zBeaconInterface.h"

namespace {

// Room for the interfaces aDiscovery_GetIPv4Interfaces may list; only the first one is ever used.
const size_t kInterfaceCapacity = 50;
// How often the responder looks for a port pair before it gives up.
const int kResponderSearches = aMULTICAST_OFFSETS;

// CZMQ reads its interface setting when the beacon is configured, so the
// lock is held until then, not only while the actor is made.
bool _createBeacon(aServer* server)
{
    char text[aDISCOVERY_IPV4_TEXT_SIZE];
    if (aDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text) == 0
        || !zBeaconInterface_setAndLock(text))
        return false;
    aDebug_Trace(aDEBUG_SERVER, "Setting interface for user: (s)%s - (i)%d\n", text, server->interfaceAddress);
    server->beacon = zactor_new(zbeacon, NULL);
    char* hostname = NULL;
    if (server->beacon) {
        // CONFIGURE with the port makes the actor reply with its hostname. That reply is the
        // address the beacon uses, and it becomes ownAddress, the address published to clients.
        zsock_send(server->beacon, "si", "CONFIGURE", aBEACON_PORT);
        hostname = zstr_recv(server->beacon);
    }
    // Runs on every path once setAndLock has succeeded, including when the actor could not be
    // made.
    zBeaconInterface_unlock();
    aDebug_Trace(aDEBUG_SERVER, "Beacon hostname(Server): %s - Port: %d\n", hostname ? hostname : "", aBEACON_PORT);
    struct in_addr own;
    // Setup fails on a missing actor, on no reply, or on a hostname that is not a dotted IPv4
    // address.
    bool usable = hostname && inet_pton(AF_INET, hostname, &own) == 1;
    zstr_free(&hostname);
    if (!usable)
        return false;
    server->ownAddress = own.s_addr;
    return true;
}

void _configureBeacon(aServer* server)
{
    // The actor passes on only beacons that begin with the filter bytes; the receive time-out
    // bounds reads from the actor.
    zsock_send(server->beacon, "sb", "SUBSCRIBE", DISCOVERY_BEACON_FILTER, aBEACON_FILTER_SIZE);
    zsock_set_rcvtimeo(server->beacon, aBEACON_RECEIVE_TIMEOUT_MS);
}

// The responder's two sockets: the first request port it can bind (the
// lowest no other server holds) and a sender to the matching reply port.
bool sFindOffset(aMulticast** receiver, aMulticast** sender)
{
    uint32_t loopback = htonl(INADDR_LOOPBACK);
    // Each search scans offsets upward from 0 and stops at the first receiver it can bind. For
    // example, with servers holding 9850 and 9851, it binds 9852 at offset 2.
    for (int search = 0; search < kResponderSearches; search++) {
        int offset = 0;
        for (; offset < aMULTICAST_OFFSETS && !*receiver; offset++)
            *receiver = aMulticast_Create(loopback, aMulticast_Group(),
                                          static_cast<uint16_t>(aMULTICAST_REQUEST_PORT + offset), false);
        if (!*receiver)
            return false;
        // The loop's increment ran once after the bind succeeded, so this steps back: binding at
        // offset 2 leaves offset at 3.
        offset--;
        *sender = aMulticast_Create(loopback, aMulticast_Group(), static_cast<uint16_t>(aMULTICAST_REPLY_PORT + offset),
                                    true);
        if (*sender) {
            aDebug_Trace(aDEBUG_SERVER, "Discovery port offset: %d\n", offset);
            return true;
        }
        // Without a sender the receiver is released, and the scan restarts from offset 0, at most
        // kResponderSearches times.
        aMulticast_Destroy(receiver);
    }
    return false;
}

void sAnswerRequest(aServer* server, aMulticast* receiver, aMulticast* sender)
{
    uint8_t request[aMULTICAST_REQUEST_SIZE];
    int received = aMulticast_Receive(receiver, request, sizeof request);
    uint8_t expected[aMULTICAST_REQUEST_SIZE];
    aMulticast_Request(expected);
    // Anything other than exactly the four magic bytes is ignored; a negative result (time-out or
    // error) is dropped without a trace.
    if (received != static_cast<int>(sizeof request) || memcmp(request, expected, sizeof request) != 0) {
        if (received >= 0)
            aDebug_Trace(aDEBUG_SERVER, "We something else on multicast");
        return;
    }
    aDebug_Trace(aDEBUG_SERVER, "We got the multicast magic value");
    if (!_isDiscoveryConfigured(server)) {
        aDebug_Trace(aDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.");
        return;
    }
    linkSpec spec;
    _createNetworkSpec(server, &spec);
    // The reply is the raw linkSpec bytes, sent to the reply port at the same offset as this
    // responder's request port.
    int sent = aMulticast_Send(sender, &spec, sizeof spec);
    aDebug_Trace(aDEBUG_SERVER, "Sent: %d to the reply port\n", sent);
}

// Sleeps until a request or the pipe comes: no time-out.
void _serverWorker_multicastDiscovery(zsock_t* pipe, void* argument)
{
    aServer* server = static_cast<aServer*>(argument);
    aDebug_Trace(aDEBUG_SERVER, "multicast task start");
    aMulticast* receiver = NULL;
    aMulticast* sender = NULL;
    bool ready = sFindOffset(&receiver, &sender);
    // Signals 0 when both sockets exist and 1 otherwise. On failure the loop never runs, and the
    // destroys below return -2 for the null sockets.
    zsock_signal(pipe, ready ? 0 : 1);
    while (ready) {
        // The poll mixes the ZeroMQ pipe with the receiver's plain descriptor.
        zmq_pollitem_t items[] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0}, {NULL, receiver->socket, ZMQ_POLLIN, 0}};
        int count = zmq_poll(items, 2, -1);
        if (count < 0 && zmq_errno() == EINTR)
            continue;
        // Any message on the pipe ends the thread, as does a poll error other than EINTR.
        if (count < 0 || (items[0].revents & ZMQ_POLLIN))
            break;
        if (items[1].revents & ZMQ_POLLIN)
            sAnswerRequest(server, receiver, sender);
    }
    aMulticast_Destroy(&receiver);
    aMulticast_Destroy(&sender);
    aDebug_Trace(aDEBUG_SERVER, "multicast task exit");
}

}  // namespace

void _createNetworkSpec(const aServer* server, linkSpec* spec)
{
    // Zeroed first so fields not set here, and any padding, go out as zeros.
    memset(spec, 0, sizeof *spec);
    spec->type = AWEAVE;
    spec->serial_num = server->serial;
    spec->model = server->model.load();
    spec->ip_address = server->ownAddress;
    spec->port = server->frontendPort;
}

bool _isDiscoveryConfigured(const aServer* server)
{
    return server->model.load() != 0;
}

bool _chooseDiscoveryMode(aServer* server)
{
    uint32_t interfaces[kInterfaceCapacity];
    size_t found = aDiscovery_GetIPv4Interfaces(interfaces, kInterfaceCapacity);
    aDebug_Trace(aDEBUG_DISCOVERY, "_configureInterface found count: %d\n", static_cast<int>(found));
    // Beacons need a server that is not local-only and at least one listed interface; otherwise
    // discovery uses multicast on loopback.
    server->beaconMode = !server->localOnly && found > 0;
    if (server->beaconMode
        && (server->interfaceAddress == 0 || server->interfaceAddress == htonl(INADDR_LOOPBACK)))
        server->interfaceAddress = interfaces[0];
    return true;
}

bool _configureInterface(aServer* server)
{
    if (server->beaconMode) {
        if (!_createBeacon(server))
            return false;
        _configureBeacon(server);
        return true;
    }
    // Multicast mode publishes loopback, since the responder sockets live on 127.0.0.1.
    server->ownAddress = htonl(INADDR_LOOPBACK);
    server->multicast = aZeroMQActor_Start(_serverWorker_multicastDiscovery, server);
    return server->multicast != NULL;
}

void aServer_StopDiscovery(aServer* server)
{
    aZeroMQActor_Stop(&server->multicast);
    zactor_destroy(&server->beacon);
}

void _serverWorker_broker_beacon(aServer* server)
{
    char* sender = zstr_recv(server->beacon);
    // The content frame is read only if a sender string arrived.
    zframe_t* content = sender ? zframe_recv(server->beacon) : NULL;
    zstr_free(&sender);
    // Read whether answered or not: a beacon left unread would wake the
    // broker again at once, over and over.
    if (!_isDiscoveryConfigured(server)) {
        aDebug_Trace(aDEBUG_SERVER, "Discovery not allowed (beacon), model not set.");
    } else if (content && zframe_size(content) >= aBEACON_FILTER_SIZE
               && memcmp(zframe_data(content), DISCOVERY_BEACON_FILTER, aBEACON_FILTER_SIZE) == 0
               && !server->beaconPublishing) {
        // A publication starts only for a filtered beacon while none is running; beacons heard
        // during publishing are read and dropped.
        linkSpec spec;
        _createNetworkSpec(server, &spec);
        // The actor repeats the linkSpec every aBEACON_INTERVAL_MS. The time is recorded so the
        // broker can silence it after aBEACON_PUBLISH_MS.
        zsock_send(server->beacon, "sbi", "PUBLISH", &spec, sizeof spec, aBEACON_INTERVAL_MS);
        server->lastPublication = aTime_GetMSTicks();
        server->beaconPublishing = true;
    }
    zframe_destroy(&content);
}

void aServer_CheckBeaconSilence(aServer* server)
{
    // The tick difference is unsigned, and silencing happens only once strictly more than
    // aBEACON_PUBLISH_MS has passed.
    if (server->beaconPublishing && aTime_GetMSTicks() - server->lastPublication > aBEACON_PUBLISH_MS) {
        zstr_sendx(server->beacon, "SILENCE", NULL);
        server->beaconPublishing = false;
        aDebug_Trace(aDEBUG_SERVER, "Beacon silenced");
    }
}

long aServer_BeaconWaitMs(const aServer* server)
{
    // -1 lets the broker's poll wait with no end.
    if (!server->beaconMode || !server->beaconPublishing)
        return -1;
    uint64_t elapsed = aTime_GetMSTicks() - server->lastPublication;
    // The +1 makes the broker wake just past the limit, so the strict test in the silence check
    // passes. With a 3000 ms limit and 1000 ms elapsed, it waits 2001 ms; at exactly 3000 ms it
    // waits 1 ms; past the limit it waits 0.
    return elapsed > aBEACON_PUBLISH_MS ? 0 : static_cast<long>(aBEACON_PUBLISH_MS - elapsed) + 1;
}
