#include "aStream_ZeroMQClient.h"

#include <stdio.h>
#include <string.h>
#include <zmq.h>

#include <new>

#include "aDebug.h"
#include "aZeroMQ.h"
#include "discover.h"

namespace {

// A server's frames hold at least one packet, and the broker drops an
// empty one: an empty frame tells the reading side that the server was lost.
const size_t kLostMarkerSize = 0;

typedef struct aZeroMQClient {
    zsock_t* server = NULL;           // DEALER to the server; broker only
    aZeroMQPair outgoing = {};        // bound side: write; connected side: broker
    aZeroMQPair incoming = {};        // bound side: get; connected side: broker
    zsock_t* monitor = NULL;          // the server socket's disconnections; broker only
    aZeroMQActor* broker = NULL;
    zmq_msg_t frame;                  // the frame being handed out (get)
    bool haveFrame = false;
    size_t index = 0;
    size_t size = 0;
} aZeroMQClient;

bool _aVALIDStream(const aZeroMQClient* client)
{
    return client != NULL && client->server != NULL;
}

// A disconnection of the server socket, read from its monitor: true when one
// was reported.
bool sTakeMonitorEvent(zsock_t* monitor)
{
    zmq_msg_t part;
    zmq_msg_init(&part);
    bool disconnected = false;
    if (zmq_msg_recv(&part, zsock_resolve(monitor), ZMQ_DONTWAIT) >= 0) {
        uint16_t event = 0;
        if (zmq_msg_size(&part) >= sizeof event)
            memcpy(&event, zmq_msg_data(&part), sizeof event);
        disconnected = event == ZMQ_EVENT_DISCONNECTED;
        // The second part names the endpoint.
        while (zmq_msg_more(&part) && zmq_msg_recv(&part, zsock_resolve(monitor), ZMQ_DONTWAIT) >= 0) {
        }
    }
    zmq_msg_close(&part);
    return disconnected;
}

// Moves one frame from one socket to another without waiting. An empty
// frame carries no bytes and goes no further: on the reading side it would
// read as the marker of a lost server.
void sForward(zsock_t* from, zsock_t* to, int attempts, const char* failure)
{
    zmq_msg_t message;
    zmq_msg_init(&message);
    if (zmq_msg_recv(&message, zsock_resolve(from), ZMQ_DONTWAIT) >= 0 && zmq_msg_size(&message) > kLostMarkerSize) {
        int attempt = 0;
        while (zmq_msg_send(&message, zsock_resolve(to), ZMQ_DONTWAIT) < 0) {
            aDebug_Trace(aDEBUG_CLIENTSTREAM, failure, zmq_errno());
            if (++attempt >= attempts)
                break;
            zclock_sleep(1);
        }
    }
    zmq_msg_close(&message);
}

// The broker: forwards frames between the two pairs and the server socket
// until its pipe speaks.
void _broker_task(zsock_t* pipe, void* argument)
{
    aZeroMQClient* client = static_cast<aZeroMQClient*>(argument);
    zsock_signal(pipe, 0);
    void* const sockets[] = {pipe, client->server, client->outgoing.connected, client->monitor};
    size_t count = client->monitor ? 4 : 3;
    for (;;) {
        // Nothing to do until a frame or a request comes: no time-out.
        int ready = aZeroMQ_PollIn(sockets, count, -1);
        if (ready == 1)
            sForward(client->server, client->incoming.connected, aCLIENTSTREAM_SEND_ATTEMPTS,
                     "Client send error Frontend->incomming: %d\n");
        else if (ready == 2)
            sForward(client->outgoing.connected, client->server, 1, "Client send error Frontend->client: %d\n");
        else if (ready == 3 && sTakeMonitorEvent(client->monitor))
            aZeroMQ_SendBytes(client->incoming.connected, "", kLostMarkerSize, aCLIENTSTREAM_SEND_ATTEMPTS);
        else if (ready == 0 || ready == aZEROMQ_POLL_FAILED)
            break;
    }
    aDebug_Trace(aDEBUG_CLIENTSTREAM, "Client task exit");
}

void sDropFrame(aZeroMQClient* client)
{
    if (client->haveFrame)
        zmq_msg_close(&client->frame);
    client->haveFrame = false;
    client->index = client->size = 0;
}

aErr _sZeroMQStreamGet(uint8_t* byte, void* reference)
{
    aZeroMQClient* client = static_cast<aZeroMQClient*>(reference);
    if (!_aVALIDStream(client))
        return aErrParam;
    if (!client->haveFrame) {
        void* const sockets[] = {client->incoming.bound};
        if (aZeroMQ_PollIn(sockets, 1, aCLIENTSTREAM_READ_WAIT_MS) != 0)
            return aErrNotReady;
        zmq_msg_init(&client->frame);
        if (zmq_msg_recv(&client->frame, zsock_resolve(client->incoming.bound), ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&client->frame);
            return aErrIO;
        }
        client->haveFrame = true;
        client->index = 0;
        client->size = zmq_msg_size(&client->frame);
        if (client->size == kLostMarkerSize) {
            sDropFrame(client);
            return aErrIO;
        }
    }
    if (client->index >= client->size)
        return aErrIndexRange;
    *byte = static_cast<const uint8_t*>(zmq_msg_data(&client->frame))[client->index++];
    if (client->index == client->size)
        sDropFrame(client);
    return aErrNone;
}

aErr _sZeroMQStreamPut(const uint8_t*, void*)
{
    return aErrUnimplemented;
}

aErr _sZeroMQStreamWrite(const uint8_t* data, size_t length, void* reference)
{
    aZeroMQClient* client = static_cast<aZeroMQClient*>(reference);
    if (!_aVALIDStream(client) || (!data && length))
        return aErrParam;
    // The broker drains the pair at once, so a frame that cannot be queued
    // is all but impossible; the link layer would not look at the result.
    if (!aZeroMQ_SendBytes(client->outgoing.bound, data, length, aCLIENTSTREAM_SEND_ATTEMPTS))
        aDebug_Trace(aDEBUG_CLIENTSTREAM, "--Client send error outgoing->frontend: %d\n", zmq_errno());
    return aErrNone;
}

// Tears down whatever was made; the broker first, so that no socket goes
// while it still uses it.
void sRelease(aZeroMQClient* client)
{
    aZeroMQActor_Stop(&client->broker);
    if (client->server && client->monitor)
        zmq_socket_monitor(zsock_resolve(client->server), NULL, 0);
    zsock_destroy(&client->monitor);
    zsock_destroy(&client->server);
    aZeroMQPair_Destroy(&client->outgoing);
    aZeroMQPair_Destroy(&client->incoming);
    sDropFrame(client);
    delete client;
}

aErr _sZeroMQStreamDelete(void* reference)
{
    aDebug_Trace(aDEBUG_CLIENTSTREAM, "Client delete: start");
    aZeroMQClient* client = static_cast<aZeroMQClient*>(reference);
    if (!_aVALIDStream(client))
        return aErrIO;
    sRelease(client);
    aDebug_Trace(aDEBUG_CLIENTSTREAM, "Client delete: end");
    return aErrNone;
}

// Watches the server socket for lost connections; without it the stream
// works all the same, only a lost server shows later (as unanswered reads).
void sWatchServer(aZeroMQClient* client)
{
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "inproc://lumastrix-client-%p", static_cast<void*>(client));
    if (zmq_socket_monitor(zsock_resolve(client->server), endpoint, ZMQ_EVENT_DISCONNECTED) != 0)
        return;
    client->monitor = zsock_new(ZMQ_PAIR);
    if (client->monitor && zsock_connect(client->monitor, "%s", endpoint) != 0)
        zsock_destroy(&client->monitor);
}

aErr sConnectServer(aZeroMQClient* client, uint32_t address, uint16_t port)
{
    char text[aDISCOVERY_IPV4_TEXT_SIZE];
    if (aDiscovery_ConvertIPv4Interface(address, text, sizeof text) == 0)
        return aErrParam;
    client->server = zsock_new(ZMQ_DEALER);
    if (!client->server)
        return aErrMemory;
    aDebug_Trace(aDEBUG_CLIENTSTREAM, "aStream_CreateClient address: %s\n", text);
    int rc = zsock_connect(client->server, "tcp://%s:%d", text, port);
    if (rc != 0) {
        aDebug_Trace(aDEBUG_CLIENTSTREAM, "Error connecting to socket: %d(rc)\n", rc);
        return aErrConnection;
    }
    aDebug_Trace(aDEBUG_CLIENTSTREAM, "Client connected to port: %d - rc: %d\n", port, rc);
    sWatchServer(client);
    return aErrNone;
}

aErr sBuild(aZeroMQClient* client, uint32_t address, uint16_t port)
{
    aErr err = aZeroMQPair_Create(&client->outgoing);
    if (err != aErrNone) {
        aDebug_Trace(aDEBUG_CLIENTSTREAM, "client: outgoing connecting fail");
        return err;
    }
    aDebug_Trace(aDEBUG_CLIENTSTREAM, "outgoing connected to port: %d\n", client->outgoing.port);
    err = aZeroMQPair_Create(&client->incoming);
    if (err != aErrNone) {
        aDebug_Trace(aDEBUG_CLIENTSTREAM, "client: incoming connecting fail");
        return err;
    }
    aDebug_Trace(aDEBUG_CLIENTSTREAM, "incoming connected to port: %d\n", client->incoming.port);
    err = sConnectServer(client, address, port);
    if (err != aErrNone)
        return err;
    client->broker = aZeroMQActor_Start(_broker_task, client);
    return client->broker ? aErrNone : aErrMemory;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream)
{
    if (!stream)
        return aErrParam;
    *stream = NULL;
    aZeroMQ_Init();
    aZeroMQClient* client = new (std::nothrow) aZeroMQClient();
    if (!client)
        return aErrMemory;
    aErr err = sBuild(client, address, port);
    if (err == aErrNone) {
        *stream = aStream_Create(_sZeroMQStreamGet, _sZeroMQStreamPut, _sZeroMQStreamWrite, _sZeroMQStreamDelete,
                                 client);
        if (!*stream)
            err = aErrResource;
    }
    if (err != aErrNone)
        sRelease(client);
    return err;
}
