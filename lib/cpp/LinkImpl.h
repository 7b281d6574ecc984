#ifndef _Lumastrix_LinkImpl_H_
#define _Lumastrix_LinkImpl_H_

// The private record of a Link, shared by the files that implement Link
// (connection, UEI, stream cache, packet log). Not for users of the library.

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>

#include "Link.h"
#include "LinkStreamDelivery.h"
#include "aLogger.h"

namespace Veltrane {
namespace Lumastrix {

// Module addresses are even and never 0; a request to any other address is
// refused before it reaches the link.
inline bool isValidModuleAddress(uint8_t module)
{
    return module != 0 && (module & 1) == 0;
}

// aErrConnection unless the link is connected (so it has its record),
// aErrPacket for a bad module address.
inline aErr readyForModule(const Link& link, uint8_t module)
{
    if (!link.isConnected())
        return aErrConnection;
    return isValidModuleAddress(module) ? aErrNone : aErrPacket;
}

struct Link::impl {
    Link* owner = nullptr;
    int32_t linkId = 0;                  // 0 while not connected
    aLogger* logger = nullptr;           // packet log writer, made by enablePacketLog
    std::string logPath;                 // its file
    aWeaveConfig config;
    std::map<uint64_t, StreamEntry> streams;   // guarded by streamLock
    std::mutex streamLock;
    StreamDelivery delivery;             // callback queue and thread (LinkStreams.cpp)
    bool streamFilterInstalled = false;  // this Link's stream filter is on the link
    std::string name;                    // at most aLINK_MAX_NAME characters
    linkSpec* specifier = nullptr;       // owned copy, or null

    // Creates the link-layer link for the stored specifier and waits until it
    // runs. existingId is a link id to share where the type allows (AWEAVE).
    // On success linkId holds the new hold; on failure it stays 0.
    aErr connectProcedure(int32_t existingId);
    // One discovery and connect attempt of the given type.
    aErr discoverAndConnectOnce(linkType type, uint32_t serialNumber, uint8_t model);
    // Awaits the first inbound packet whose leading bytes are match (see
    // receivePacket); with lossesSince, a drop of the link ends it early.
    aErr receiveMatching(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data,
                         const uint32_t* lossesSince, uint32_t milliseconds);
    // Queues a frame of length data bytes to the module (aErrMemory when it
    // cannot be made).
    aErr putFrame(uint8_t module, uint8_t length, const uint8_t* data);
    // putFrame, then the first reply the filter accepts within the time:
    // *reply (the caller's to destroy) and aErrNone, or aErrTimeout.
    aErr request(uint8_t module, uint8_t length, const uint8_t* data, aPacketFilter filter, void* reference,
                 uint32_t milliseconds, aPacket** reply);
    // Installs the stream filter on the link and starts the callback thread,
    // or removes the filter, empties the stream table and stops the thread.
    // aErrConfiguration without a link id.
    aErr installStreamFilter(bool enable);
    // Removes this Link's stream filter (if installed), empties the stream
    // table and stops the callback thread; before the link id goes.
    void releaseStreams();
    // Sends the request record, then awaits the reply with replyOption and
    // the record's bare index (aUEI_Filter); a module's error reply answers
    // its code.
    aErr exchangeUEI(uei* record, uint8_t replyOption);
    // Stops and frees the packet log writer, writing what it left.
    void releaseLogger();
    void flushLog();
};

}  // namespace Lumastrix
}  // namespace Veltrane

#endif
