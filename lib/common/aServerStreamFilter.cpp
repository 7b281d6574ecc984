// The link server's stream packet filter: runs on the shared link's in-pipe
// for every packet from the module, keeps the stream packets out of the
// link's queue and batches them for the broker, which sends each batch to
// the clients that enabled streaming.

#include <string.h>

#include "aServerInternal.h"
#include "aUEI.h"

namespace {

const uint8_t kHeartbeatCommand = 0;
const uint8_t kHeartbeatLength = 2;

bool sIsHeartbeat(const aPacket* packet)
{
    return packet->length == kHeartbeatLength && packet->data[0] == kHeartbeatCommand;
}

}  // namespace

bool _streamingPacketFilter(const aPacket* packet, void* reference)
{
    aServer* server = static_cast<aServer*>(reference);
    bool stream = aUEI_isStreamPacket(packet);
    if (stream && server->batchLength + aPACKET_MAX_FRAME <= aSERVER_STREAM_BATCH_SIZE - 1)
        server->batchLength = static_cast<uint16_t>(
            server->batchLength + aServer_PacketFrame(packet, server->batch + server->batchLength));
    bool due = sIsHeartbeat(packet) || server->batchLength > aSERVER_STREAM_BATCH_FLUSH;
    if (server->batchLength > 0 && due) {
        // Never waits: a broker that cannot take the batch now loses it.
        aZeroMQ_SendBytes(server->streaming.connected, server->batch, server->batchLength, 1);
        server->batchLength = 0;
    }
    return stream;
}
