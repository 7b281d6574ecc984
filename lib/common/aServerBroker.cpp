// The link server's broker: takes client frames from the frontend, keeps the
// order of clients awaiting replies, hands requests to the sync worker one
// after another, routes replies back, fans stream batches out, and (in
// beacon mode) answers discovery beacons.

#include <string.h>
#include <zmq.h>

#include <algorithm>

#include "aDebug.h"
#include "aServerInternal.h"

namespace {

enum { kPipe, kSync, kFrontend, kStreaming, kBeacon };

// One message part into a byte string; false when none came.
bool sReceivePart(zsock_t* socket, std::string* bytes, bool* more)
{
    zmq_msg_t part;
    zmq_msg_init(&part);
    bool received = zmq_msg_recv(&part, zsock_resolve(socket), ZMQ_DONTWAIT) >= 0;
    if (received) {
        bytes->assign(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
        *more = zmq_msg_more(&part);
    }
    zmq_msg_close(&part);
    return received;
}

// Discards what is left of a message.
void sSkipRest(zsock_t* socket, bool more)
{
    std::string rest;
    while (more && sReceivePart(socket, &rest, &more)) {
    }
}

// Sends (identity, bytes) through the frontend without waiting. EHOSTUNREACH
// (in errno's place) tells that the client's socket has gone.
bool sSendToClient(aServer* server, const aServerIdentity& identity, const void* bytes, size_t size, int* error)
{
    void* frontend = zsock_resolve(server->frontend);
    if (zmq_send(frontend, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0
        || zmq_send(frontend, bytes, size, ZMQ_DONTWAIT) < 0) {
        *error = zmq_errno();
        return false;
    }
    return true;
}

void _serverWorker_broker_streaming(aServer* server)
{
    std::string batch;
    bool more = false;
    if (!sReceivePart(server->streaming.bound, &batch, &more) || batch.empty()) {
        aDebug_Trace(aDEBUG_SERVER, "your content has no content!");
        sSkipRest(server->streaming.bound, more);
        return;
    }
    sSkipRest(server->streaming.bound, more);
    std::vector<aServerIdentity>& subscribers = server->subscribers;
    for (auto at = subscribers.begin(); at != subscribers.end();) {
        int error = 0;
        if (sSendToClient(server, *at, batch.data(), batch.size(), &error) || error != EHOSTUNREACH) {
            if (error)
                aDebug_Trace(aDEBUG_SERVER, "failed to send id");
            ++at;
            continue;
        }
        // A client that has gone gets no more batches.
        aDebug_Trace(aDEBUG_SERVER, "failed to send id");
        at = subscribers.erase(at);
    }
}

void _handleStreamEnable(aServer* server, const aServerIdentity& identity, const aPacket* packet)
{
    if (packet->length != aSERVER_STREAM_ENABLE_LENGTH || packet->data[0] != aSERVER_STREAM_COMMAND)
        return;
    if (packet->data[1] != aSERVER_STREAM_ENABLE) {
        aDebug_Trace(aDEBUG_SERVER, "unknown stream enable: %d\n", packet->data[1]);
        return;
    }
    std::vector<aServerIdentity>& subscribers = server->subscribers;
    aDebug_Trace(aDEBUG_SERVER, "ZeroMQ - Streaming Enable - Size: %zu\n", subscribers.size());
    if (std::find(subscribers.begin(), subscribers.end(), identity) == subscribers.end()) {
        subscribers.push_back(identity);
        aDebug_Trace(aDEBUG_SERVER, "Added stream entry");
    }
}

// Route control belongs to the link that owns the module: a client's would
// take the module's routing away from the server.
bool _isBlacklistedPacket(const aPacket* packet)
{
    return packet->address == aPACKET_ADDR_ROUTE && packet->length == 1;
}

void _serverWorker_broker_frontend(aServer* server)
{
    aServerIdentity identity;
    std::string frame;
    bool more = false;
    if (!sReceivePart(server->frontend, &identity, &more) || !more) {
        sSkipRest(server->frontend, more);
        return;
    }
    if (!sReceivePart(server->frontend, &frame, &more))
        return;
    sSkipRest(server->frontend, more);
    aServer_TakeClientFrame(server, identity, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
}

void _serverWorker_broker_sync(aServer* server)
{
    std::string frame;
    bool more = false;
    if (!sReceivePart(server->sync.bound, &frame, &more)) {
        aDebug_Trace(aDEBUG_SERVER, "no content to pop");
        return;
    }
    sSkipRest(server->sync.bound, more);
    aServer_TakeSyncFrame(server, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
}

// The pipe: the flush signal, or the end.
bool sHandlePipe(aServer* server, zsock_t* pipe)
{
    std::string request;
    bool more = false;
    if (!sReceivePart(pipe, &request, &more))
        return false;
    sSkipRest(pipe, more);
    if (request.size() == aSERVER_FLUSH_SIGNAL_SIZE && request[0] == aSERVER_FLUSH_SIGNAL) {
        aDebug_Trace(aDEBUG_SERVER, "Flushing FIFO");
        server->responseQueue.clear();
        return true;
    }
    aDebug_Trace(aDEBUG_SERVER, "pre exit 1");
    return false;
}

}  // namespace

void aServer_TakeClientFrame(aServer* server, const aServerIdentity& identity, const uint8_t* frame, size_t size)
{
    aPacket packet;
    if (!_zFrame_To_aPacket(frame, size, &packet))
        return;
    // Refused before a multi-packet write can take it: as the last packet
    // of one it would reach the module all the same. It awaits no reply.
    if (_isBlacklistedPacket(&packet)) {
        aDebug_Trace(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client");
        return;
    }
    _handleStreamEnable(server, identity, &packet);
    if (_handleSetUEIBytes(server, identity, &packet)) {
        aDebug_Trace(aDEBUG_SERVER, "UEIBytes");
        return;
    }
    // The sync worker answers exactly the requests it awaits a reply for:
    // waiting for a reply to anything else would hand every later reply to
    // the wrong client.
    if (_isResponseRequired(&packet, true))
        server->responseQueue.push_back(identity);
    if (!aServer_SendToSync(server, &packet))
        aDebug_Trace(aDEBUG_SERVER, "Failed to send packet out!");
}

void aServer_TakeSyncFrame(aServer* server, const uint8_t* frame, size_t size)
{
    aServerIdentity identity;
    std::deque<aServerIdentity>& queue = server->responseQueue;
    if (queue.empty()) {
        aDebug_Trace(aDEBUG_SERVER, "no id to pop");
    } else {
        identity = queue.front();
        queue.pop_front();
    }
    if (size == SERVER_CMD_SIZE) {
        const uint8_t* command = frame;
        if (command[0] == SERVER_CMD_DROPPED_PACKET) {
            aDebug_Trace(aDEBUG_SERVER, "dropping id: fifo size: %d\n", static_cast<int>(queue.size()));
        } else if (command[0] == SERVER_CMD_INCOMING_PACKETS) {
            int count = command[1] << 8 | command[2];
            aDebug_Trace(aDEBUG_SERVER, "Num packets coming: %d\n", count);
            if (!identity.empty())
                queue.insert(queue.begin(), static_cast<size_t>(count), identity);
            server->pendingResponses = count;
        } else {
            aDebug_Trace(aDEBUG_SERVER, "Unknown Server cmd: %d\n", command[0]);
        }
        return;
    }
    aDebug_Trace(aDEBUG_SERVER, "Processing PACKET");
    int error = 0;
    if (!identity.empty() && !sSendToClient(server, identity, frame, size, &error))
        aDebug_Trace(aDEBUG_SERVER, "failed to send sync message");
    if (server->pendingResponses == 0)
        aDebug_Trace(aDEBUG_SERVER, "Error, sending more packets then expected");
    else
        server->pendingResponses--;
}

bool aServer_SendToSync(aServer* server, const aPacket* packet)
{
    uint8_t frame[aPACKET_MAX_FRAME];
    size_t size = aServer_PacketFrame(packet, frame);
    return aZeroMQ_SendBytes(server->sync.bound, frame, size, 1);
}

void _serverWorker_broker(zsock_t* pipe, void* argument)
{
    aServer* server = static_cast<aServer*>(argument);
    aDebug_Trace(aDEBUG_SERVER, "broker create");
    zsock_signal(pipe, 0);
    void* const sockets[] = {pipe, server->sync.bound, server->frontend, server->streaming.bound, server->beacon};
    size_t count = server->beaconMode ? 5 : 4;
    for (bool running = true; running;) {
        // Sleeps until a frame comes; in beacon mode at most until the
        // published beacon is due to fall silent.
        int ready = aZeroMQ_PollIn(sockets, count, aServer_BeaconWaitMs(server));
        switch (ready) {
        case kPipe: running = sHandlePipe(server, pipe); break;
        case kSync: _serverWorker_broker_sync(server); break;
        case kFrontend: _serverWorker_broker_frontend(server); break;
        case kStreaming: _serverWorker_broker_streaming(server); break;
        case kBeacon: _serverWorker_broker_beacon(server); break;
        case aZEROMQ_POLL_FAILED:
            aDebug_Trace(aDEBUG_SERVER, "pre exit 2");
            running = false;
            break;
        default:   // time to look at the beacon
            break;
        }
        if (server->beaconMode)
            aServer_CheckBeaconSilence(server);
    }
    server->responseQueue.clear();
    server->subscribers.clear();
    aDebug_Trace(aDEBUG_SERVER, "broker task exit");
}
