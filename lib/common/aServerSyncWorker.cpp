// The link server's sync worker: one request at a time on the shared link,
// and the module's reply (or the news that none came) back to the broker.

#include <stdio.h>
#include <zmq.h>

#include "aDebug.h"
#include "aLink.h"
#include "aServerInternal.h"

namespace {

void sSendCommand(aServer* server, uint8_t command, uint16_t count)
{
    uint8_t frame[SERVER_CMD_SIZE] = {command, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    aZeroMQ_SendBytes(server->sync.connected, frame, sizeof frame, 1);
}

void sPrintPacket(const aPacket* packet)
{
    if (!aDebug_Enabled(aDEBUG_SERVER))
        return;
    if (packet->length < 2) {
        aDebug_Trace(aDEBUG_SERVER, "Weird Packet: Address: %d, Size: %d\n", packet->address, packet->length);
        return;
    }
    aDebug_Trace(aDEBUG_SERVER, "Address: %d, Size: %d Data: ", packet->address, packet->length);
    for (uint8_t i = 0; i < packet->length && i < aPACKET_MAX_DATA; i++)
        aDebug_Trace(aDEBUG_SERVER, "0x%X ", packet->data[i]);
    aDebug_Trace(aDEBUG_SERVER, "\n");
}

// The module's reply: one packet, or several while a byte transfer goes on.
void sCollectReply(aServer* server, const aPacket* request)
{
    std::vector<aPacket*> reply;
    for (;;) {
        aPacket* packet = aLink_AwaitPacket(server->linkId, aSERVER_REPLY_WAIT_MS);
        if (!packet)
            break;
        reply.push_back(packet);
        if (!_doesPacketContinue(packet) || reply.size() == UINT16_MAX)
            break;
    }
    if (reply.empty()) {
        sSendCommand(server, SERVER_CMD_DROPPED_PACKET, 0);
        sPrintPacket(request);
        aDebug_Trace(aDEBUG_SERVER, "Failed to AWAIT packet");
        return;
    }
    sSendCommand(server, SERVER_CMD_INCOMING_PACKETS, static_cast<uint16_t>(reply.size()));
    for (aPacket*& packet : reply) {
        uint8_t frame[aPACKET_MAX_FRAME];
        size_t size = aServer_PacketFrame(packet, frame);
        if (!aZeroMQ_SendBytes(server->sync.connected, frame, size, 1))
            aDebug_Trace(aDEBUG_SERVER, "Failed to SENDY-SEND!");
        aPacket_Destroy(&packet);
    }
}

void _serverWorker_syncCommands_syncBackend(aServer* server)
{
    uint8_t frame[aPACKET_MAX_FRAME + 1];
    int size = zmq_recv(zsock_resolve(server->sync.connected), frame, sizeof frame, ZMQ_DONTWAIT);
    if (size < 0) {
        aDebug_Trace(aDEBUG_SERVER, "bad-packet");
        return;
    }
    // A longer frame was cut to the buffer: one byte more than any packet
    // frame, so that it is still refused.
    aServer_TakeRequest(server, frame, static_cast<size_t>(size) < sizeof frame ? size_t(size) : sizeof frame);
}

}  // namespace

void aServer_TakeRequest(aServer* server, const uint8_t* frame, size_t size)
{
    aPacket packet;
    if (!_zFrame_To_aPacket(frame, size, &packet)) {
        aDebug_Trace(aDEBUG_SERVER, "bad-packet");
        return;
    }
    bool replyExpected = _isResponseRequired(&packet, true);
    aErr err = aLink_PutPacket(server->linkId, &packet);
    if (err != aErrNone) {
        // The broker awaits word only of requests that expect a reply.
        if (replyExpected)
            sSendCommand(server, SERVER_CMD_DROPPED_PACKET, 0);
        sPrintPacket(&packet);
        aDebug_Trace(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", err);
        return;
    }
    if (!replyExpected) {
        aDebug_Trace(aDEBUG_SERVER, "don't wait on this packet");
        return;
    }
    sCollectReply(server, &packet);
}

void _serverWorker_syncCommands(zsock_t* pipe, void* argument)
{
    aServer* server = static_cast<aServer*>(argument);
    aDebug_Trace(aDEBUG_SERVER, "sync task start");
    zsock_signal(pipe, 0);
    void* const sockets[] = {pipe, server->sync.connected};
    for (;;) {
        int ready = aZeroMQ_PollIn(sockets, 2, -1);
        if (ready != 1)
            break;
        _serverWorker_syncCommands_syncBackend(server);
    }
    aDebug_Trace(aDEBUG_SERVER, "sync task exit");
}
