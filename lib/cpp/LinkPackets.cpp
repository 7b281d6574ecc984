// Link: raw command exchanges and the packet log file.

#include <string.h>

#include "Link.h"
#include "LinkImpl.h"
#include "aLink.h"
#include "aFile.h"
#include "aPacketDebug.h"

namespace Veltrane {
namespace Lumastrix {

namespace {

// Sends raw command frames to a module and receives inbound packets picked by their leading bytes,
// and copies the link's packet log to a file. sendPacket prepends the command byte and queues the
// frame through putFrame; request pairs putFrame with a wait for the first reply a caller's filter
// accepts. enablePacketLog turns on the link's packet debug ring and a logger thread that writes
// each record through sWriteLogEntry. disablePacketLog and releaseLogger stop that thread and then
// drain what it left with flushLog, which needs the link id and logPath still set.
struct LeadingBytes {
    const uint8_t* bytes;
    uint8_t length;
};

// A match length of 0 accepts every packet, since memcmp of zero bytes compares equal.
bool sLeadingBytesMatch(const aPacket* packet, void* reference)
{
    const LeadingBytes* match = static_cast<const LeadingBytes*>(reference);
    return packet->length >= match->length && memcmp(packet->data, match->bytes, match->length) == 0;
}

// The logger thread's step: one record from the link's packet log to the file.
bool sWriteLogEntry(aFileRef file, int32_t linkId)
{
    uint8_t bytes[aPACKETLOG_MAX_RECORD];
    uint8_t direction = 0;
    // length goes in as the buffer size and comes back as the record's size; any read error
    // returns false, which is what ends the drain loop in flushLog.
    uint32_t length = sizeof bytes;
    if (aLink_PacketDebug_Read(linkId, &direction, &length, bytes) != aErrNone)
        return false;
    aPacketLog_WriteLine(file, direction, length, bytes);
    return true;
}

const char kLogStart[] = "START";

}  // namespace

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data)
{
    if (!isConnected())
        return aErrConnection;
    // The frame carries the command byte plus the data within aPACKET_MAX_DATA, so data may be at
    // most aPACKET_MAX_DATA - 1 bytes.
    if (length > aPACKET_MAX_DATA - 1)
        return aErrParam;
    if (!isValidModuleAddress(module))
        return aErrPacket;
    if (length > 0 && !data)
        return aErrParam;
    // Only length + 1 bytes of the frame are sent; the zeroed rest is never read.
    uint8_t frame[aPACKET_MAX_DATA] = {command};
    if (length > 0)
        memcpy(&frame[1], data, length);
    return m_impl->putFrame(module, static_cast<uint8_t>(length + 1), frame);
}

aErr Link::impl::receiveMatching(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data,
                                 const uint32_t* lossesSince, uint32_t milliseconds)
{
    if (!owner->isConnected())
        return aErrConnection;
    if (!isValidModuleAddress(module))
        return aErrPacket;
    if (!length || !data || *length > aPACKET_MAX_DATA || (*length > 0 && !match))
        return aErrParam;
    // *length is read as the match length and then overwritten with the whole packet's length, so
    // data receives the full packet, match bytes included.
    LeadingBytes leading = {match, *length};
    aPacket* packet = lossesSince ? aLink_AwaitFirstUnlessLost(linkId, sLeadingBytesMatch, &leading, milliseconds,
                                                               *lossesSince)
                                  : aLink_AwaitFirst(linkId, sLeadingBytesMatch, &leading, milliseconds);
    if (!packet) {
        // An empty wait counts as a drop only when the caller passed a loss count and the link is
        // gone or its loss counter has moved; for example a snapshot of 3 against a counter now at
        // 4 gives aErrConnection, an unchanged 3 gives aErrTimeout.
        bool lost = lossesSince && (!owner->isConnected() || aLink_GetConnectionLosses(linkId) != *lossesSince);
        return lost ? aErrConnection : aErrTimeout;
    }
    *length = packet->length;
    memcpy(data, packet->data, packet->length);
    aPacket_Destroy(&packet);
    return aErrNone;
}

aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data)
{
    // m_impl is checked here because receiveMatching reaches owner through it before any other
    // test.
    if (!m_impl)
        return aErrConnection;
    return m_impl->receiveMatching(module, match, length, data, NULL, aLINK_REPLY_TIMEOUT_MS);
}

aErr Link::receivePacketUnlessLost(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data,
                                   uint32_t lossesSince, uint32_t milliseconds)
{
    if (!m_impl)
        return aErrConnection;
    return m_impl->receiveMatching(module, match, length, data, &lossesSince, milliseconds);
}

aErr Link::impl::putFrame(uint8_t module, uint8_t length, const uint8_t* data)
{
    aPacket* packet = aPacket_CreateWithData(module, length, data);
    if (!packet)
        return aErrMemory;
    aErr err = aLink_PutPacket(linkId, packet);
    // The packet is destroyed after the put whatever aLink_PutPacket returned.
    aPacket_Destroy(&packet);
    return err;
}

aErr Link::impl::request(uint8_t module, uint8_t length, const uint8_t* data, aPacketFilter filter,
                         void* reference, uint32_t milliseconds, aPacket** reply)
{
    *reply = NULL;
    aErr err = putFrame(module, length, data);
    if (err != aErrNone)
        return err;
    *reply = aLink_AwaitFirst(linkId, filter, reference, milliseconds);
    return *reply ? aErrNone : aErrTimeout;
}

// ---------------------------------------------------------------------------
// Packet log

// Writes what the stopped writer left in the ring, so that the frames just
// before a disable or a disconnect reach the file too.
void Link::impl::flushLog()
{
    if (!linkId || logPath.empty())
        return;
    aFileRef file = aFile_Open(logPath.c_str(), aFileModeAppend);
    if (!file)
        return;
    // Drains every record the ring still holds.
    while (sWriteLogEntry(file, linkId)) {
    }
    aFile_Close(&file);
}

void Link::impl::releaseLogger()
{
    if (!logger)
        return;
    // The flush runs only after the writer stopped cleanly, so it does not read the ring alongside
    // the writer thread.
    if (aLogger_Disable(logger) == aErrNone)
        flushLog();
    aLogger_Destroy(&logger);
}

aErr Link::enablePacketLog(const char* path)
{
    if (!m_impl || !m_impl->linkId)
        return aErrConfiguration;
    if (!path)
        return aErrParam;
    aErr err = aLink_PacketDebug_Enable(m_impl->linkId);
    if (err != aErrNone)
        return err;
    // The logger is made once; a later enable with another path keeps the first logger and its
    // logPath.
    if (!m_impl->logger) {
        m_impl->logger = aLogger_Create(m_impl->linkId, sWriteLogEntry, path);
        if (!m_impl->logger)
            return aErrIO;
        m_impl->logPath = path;
    }
    err = aLogger_Enable(m_impl->logger);
    if (err != aErrNone)
        return err;
    // sizeof counts the terminating NUL, so the marker record is six bytes.
    return aLink_PacketDebug_Write(m_impl->linkId, aPACKETLOG_TEXT, sizeof kLogStart,
                                   reinterpret_cast<const uint8_t*>(kLogStart));
}

aErr Link::disablePacketLog()
{
    if (!m_impl || !m_impl->linkId)
        return aErrConfiguration;
    // The ring is disabled before the writer stops, so the flush sees a closed set of records; the
    // first error is returned, and the logger is kept for a later enable.
    aErr err = aLink_PacketDebug_Disable(m_impl->linkId);
    if (m_impl->logger) {
        aErr stopped = aLogger_Disable(m_impl->logger);
        if (stopped == aErrNone)
            m_impl->flushLog();
        if (err == aErrNone)
            err = stopped;
    }
    return err;
}

}  // namespace Lumastrix
}  // namespace Veltrane
