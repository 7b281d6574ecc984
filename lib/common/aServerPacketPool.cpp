// Multi-packet UEI writes through the link server: a client's frames are
// collected until the last one, then handed to the sync worker back to back,
// so that no other client's frame reaches the module in between.

#include <algorithm>

#include "aDebug.h"
#include "aServerInternal.h"
#include "aUEI.h"

namespace {

const uint8_t kPoolStartLength = aPACKET_MAX_DATA;

// Every UEI packet of any client ages the pending writes; one that stayed
// incomplete that long is given up.
void sAgePools(std::list<aServerPacketPool>& pools)
{
    for (auto at = pools.begin(); at != pools.end();) {
        if (at->timeToLive == 0) {
            aDebug_Trace(aDEBUG_SERVER, "setUEIBytes is stale, destroying");
            at = pools.erase(at);
        } else {
            at->timeToLive--;
            ++at;
        }
    }
}

void sComplete(aServer* server, std::list<aServerPacketPool>::iterator pool)
{
    // The sync worker awaits a reply to the last packet only, and none when
    // it goes to the route-control address: a client queued for a reply that
    // never comes would take the next client's.
    if (_isResponseRequired(&pool->packets.back(), true))
        server->responseQueue.push_back(pool->identity);
    for (const aPacket& packet : pool->packets) {
        aDebug_Trace(aDEBUG_SERVER, "Pool Packet: %d\n", aUEI_getBytesSequence(&packet));
        if (!aServer_SendToSync(server, &packet))
            aDebug_Trace(aDEBUG_SERVER, "Failed to send setUEIBytes!");
    }
    server->pools->erase(pool);
}

}  // namespace

bool _handleSetUEIBytes(aServer* server, const aServerIdentity& identity, const aPacket* packet)
{
    if (!aUEI_isUEIPayload(packet))
        return false;
    std::list<aServerPacketPool>& pools = *server->pools;
    sAgePools(pools);
    uint8_t sequence = aUEI_getBytesSequence(packet);
    bool continues = aUEI_getBytesContinue(packet);
    bool full = aUEI_getBytesFullPacket(packet);
    auto pool = std::find_if(pools.begin(), pools.end(),
                             [&identity](const aServerPacketPool& p) { return p.identity == identity; });
    if (pool != pools.end()) {
        if (sequence != static_cast<uint8_t>(pool->lastSequence + 1)) {
            aDebug_Trace(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. ");
            return true;
        }
        pool->packets.push_back(*packet);
        if (full && continues)
            pool->lastSequence = sequence;
        else
            sComplete(server, pool);
        return true;
    }
    if (packet->length != kPoolStartLength || !full || !continues || sequence != 0)
        return false;
    aServerPacketPool started;
    started.identity = identity;
    started.packets.push_back(*packet);
    pools.push_back(std::move(started));
    return true;
}
