/*
 * Keeps the process-wide table of link entries, newest first, and hands out shared references to
 * them under one table mutex made on first use. Claim looks for an entry the new link may share,
 * or pushes an unsettled one; its creator later calls Settle, and other claimants for the same
 * target block on gSettled until then and search again. Release lowers the use count and unlinks
 * the entry at zero, then marks it dead and settled so blocked claimants retry. The status helpers
 * change record fields under the record's statusLock and wake statusChanged waiters.
 */
#include "aLinkManagerInternal.h"

#include <algorithm>
#include <list>

#include "aDebug.h"

namespace {

// Newest first.
std::list<aLinkEntryRef>* gEntries = new std::list<aLinkEntryRef>;
// Ids start at 1 and only grow, so 0 never names an entry and aLinkManager_Create can return 0 for
// failure.
int32_t gNextId = 1;

// Creations waiting for an entry that is still being made.
std::mutex gSettleLock;
std::condition_variable gSettled;

// Made by whichever table operation runs first; never destroyed, since pipe
// threads may still look links up while the process exits.
aMutexRef sTableLock()
{
    static aMutexRef lock = aMutex_Create("aLink_Managed");
    return lock;
}

class TableGuard {
public:
    // The guard holds its own reference to the table mutex and locks it for its scope; copying is
    // deleted so the mutex is unlocked exactly once.
    TableGuard() : lock_(sTableLock()) { aMutex_Lock(lock_); }
    ~TableGuard() { aMutex_Unlock(lock_); }
    TableGuard(const TableGuard&) = delete;
    TableGuard& operator=(const TableGuard&) = delete;

private:
    aMutexRef lock_;
};

// Table lock held.
template <typename Match>
aLinkEntryRef sFind(Match match)
{
    for (const aLinkEntryRef& entry : *gEntries)
        if (match(*entry))
            return entry;
    return aLinkEntryRef();
}

// Whether a new link for (identifier, port, type) is the entry's link. A
// TCP/IP link is one address and one port: a host that serves two modules
// on two ports has two links, and sharing by the address alone would hand
// the second module's caller the first module.
bool sSharedBy(const aLinkEntry& entry, uint32_t identifier, uint32_t port, linkType type)
{
    // AWEAVE entries are never shared by identifier. Example: a TCPIP entry on port 8000 and a new
    // TCPIP link on port 8001 give false; a new USB link against that TCPIP entry gives false
    // since the types differ; USB against SERIAL with the same identifier gives true.
    if (entry.identifier != identifier || entry.type == AWEAVE)
        return false;
    if (type == TCPIP || entry.type == TCPIP)
        return type == entry.type && entry.port == port;
    return true;
}

// A new entry with a zeroed record, pushed at the head. Table lock held.
aLinkEntryRef sPush(uint32_t identifier, uint32_t port, uint32_t clientIndex, linkType type, bool settled)
{
    aLinkEntryRef entry;
    // Any throw from allocation or the push returns null, and the partly built entry goes with its
    // last reference.
    try {
        entry = std::make_shared<aLinkEntry>();
        entry->link = new aLinkRecord();
        entry->identifier = identifier;
        entry->port = port;
        entry->clientIndex = clientIndex;
        entry->type = type;
        entry->useCount = 1;
        entry->settled = settled;
        entry->id = gNextId;
        entry->link->id = entry->id;
        gEntries->push_front(entry);
    } catch (...) {
        return aLinkEntryRef();
    }
    // Raised only after a successful push, so a failed push leaves the id for the next one.
    gNextId++;
    return entry;
}

void sMarkSettled(aLinkEntry* entry)
{
    {
        // Set under gSettleLock so a waiter between its predicate check and its sleep cannot miss
        // the notification.
        std::lock_guard<std::mutex> hold(gSettleLock);
        entry->settled = true;
    }
    gSettled.notify_all();
}

}  // namespace

aLinkEntry::~aLinkEntry()
{
    delete link;
}

aLinkRecord::~aLinkRecord()
{
    if (inbound)
        aPacketFifo_Destroy(&inbound);
    if (outbound)
        aPacketFifo_Destroy(&outbound);
    if (receivePacket)
        aPacket_Destroy(&receivePacket);
    if (filterLock)
        aMutex_Destroy(&filterLock);
    if (stream)
        aStream_Destroy(&stream);
    aPacketLog* log = packetLog.exchange(NULL);
    aPacketLog_Destroy(&log);
    if (logLock)
        aMutex_Destroy(&logLock);
    magic = 0;
}

aLinkEntryRef aLinkManager_Claim(uint32_t identifier, uint32_t port, linkType type, bool exclusive,
                                 aLinkClaim* outcome)
{
    // Loops because the awaited entry may, on waking, be settled and shareable, or released and
    // gone, in which case a fresh entry is pushed.
    for (;;) {
        aLinkEntryRef pending;
        {
            TableGuard guard;
            aLinkEntryRef found =
                sFind([&](const aLinkEntry& e) { return sSharedBy(e, identifier, port, type); });
            if (!found) {
                aLinkEntryRef entry = sPush(identifier, port, 0, type, false);
                *outcome = entry ? aLINK_CLAIM_CREATED : aLINK_CLAIM_FAILED;
                if (entry) {
                    entry->served = exclusive;
                    aDebug_Trace(aDEBUG_LINK, " sCreate2(%08X)==>%d\n", identifier, entry->id);
                }
                return entry;
            }
            if (found->settled) {
                // A refused claim hands back the entry without raising its use count.
                if (found->served || exclusive) {
                    *outcome = aLINK_CLAIM_REFUSED;
                    return found;
                }
                // 16-bit arithmetic: a count past 32767 wraps negative.
                found->useCount = static_cast<int16_t>(found->useCount + 1);
                aDebug_Trace(aDEBUG_LINK, " sChangeUseCount(%d, %+d) ==> %d\n", found->id, 1, found->useCount);
                *outcome = aLINK_CLAIM_SHARED;
                return found;
            }
            pending = found;
        }
        // The table lock is already dropped here, so the creator can still reach the table while
        // this thread waits.
        std::unique_lock<std::mutex> hold(gSettleLock);
        gSettled.wait(hold, [&pending] { return pending->settled.load(); });
    }
}

void aLinkManager_Settle(const aLinkEntryRef& entry)
{
    if (entry)
        sMarkSettled(entry.get());
}

int32_t aLinkManager_Create(uint32_t identifier, uint32_t port, uint32_t clientIndex, linkType type)
{
    aLinkEntryRef entry;
    {
        TableGuard guard;
        entry = sPush(identifier, port, clientIndex, type, true);
    }
    if (!entry)
        return 0;
    aDebug_Trace(aDEBUG_LINK, " sCreate2(%08X)==>%d\n", identifier, entry->id);
    return entry->id;
}

aLinkEntryRef aLinkManager_LookupByID(int32_t id)
{
    TableGuard guard;
    // The returned reference keeps the entry alive after the lock is let go.
    return sFind([id](const aLinkEntry& e) { return e.id == id; });
}

aLinkEntryRef aLinkManager_ShareByID(int32_t id)
{
    TableGuard guard;
    aLinkEntryRef entry = sFind([id](const aLinkEntry& e) { return e.id == id; });
    if (entry) {
        entry->useCount = static_cast<int16_t>(entry->useCount + 1);
        aDebug_Trace(aDEBUG_LINK, " sChangeUseCount(%d, %+d) ==> %d\n", id, 1, entry->useCount);
    }
    return entry;
}

aLinkEntryRef aLinkManager_LookupByIdentifier(uint32_t identifier)
{
    TableGuard guard;
    return sFind([identifier](const aLinkEntry& e) { return e.identifier == identifier && e.type != AWEAVE; });
}

aLinkEntryRef aLinkManager_LookupByTriple(uint32_t identifier, uint32_t port, uint32_t clientIndex)
{
    TableGuard guard;
    return sFind([&](const aLinkEntry& e) {
        return e.identifier == identifier && e.port == port && e.clientIndex == clientIndex;
    });
}

aLinkEntryRef aLinkManager_Release(int32_t id, int32_t* count)
{
    aLinkEntryRef found;
    size_t remaining = 0;
    {
        TableGuard guard;
        // An iterator is needed so the entry can be erased in place.
        auto at = std::find_if(gEntries->begin(), gEntries->end(),
                               [id](const aLinkEntryRef& e) { return e->id == id; });
        if (at == gEntries->end()) {
            *count = aLINK_NO_SUCH_LINK;
            return found;
        }
        aLinkEntryRef entry = *at;
        // Any count at or below zero takes the entry out, so a release of a count already at 0
        // removes it too.
        entry->useCount = static_cast<int16_t>(entry->useCount - 1);
        *count = entry->useCount;
        aDebug_Trace(aDEBUG_LINK, " sChangeUseCount(%d, %+d) ==> %d\n", id, -1, entry->useCount);
        if (entry->useCount > 0)
            return found;
        aDebug_Trace(aDEBUG_LINK, "sExtractEntry() Links: head=%p, nextID=%d",
                     static_cast<void*>(gEntries->empty() ? NULL : gEntries->front().get()), gNextId);
        gEntries->erase(at);
        remaining = gEntries->size();
        found = entry;
    }
    // Marking it settled also wakes claimants waiting on an entry that never got settled, so they
    // search again without it.
    found->alive = false;
    sMarkSettled(found.get());
    aDebug_Trace(aDEBUG_LINK, "  sExtractEntry(%d) -  %d remaining\n", id, static_cast<int>(remaining));
    if (remaining == 0)
        aDebug_Trace(aDEBUG_LINK, "NO MORE LINKS");
    return found;
}

int16_t aLinkManager_ChangeUseCount(const aLinkEntryRef& entry, int16_t delta)
{
    if (!entry)
        return 0;
    int16_t count;
    {
        TableGuard guard;
        // Use counts change only under the table lock, so this cannot interleave with Claim or
        // Release.
        entry->useCount = static_cast<int16_t>(entry->useCount + delta);
        count = entry->useCount;
    }
    aDebug_Trace(aDEBUG_LINK, " sChangeUseCount(%d, %+d) ==> %d\n", entry->id, delta, count);
    return count;
}

int32_t aLinkManager_GetUseCount(int32_t id)
{
    TableGuard guard;
    aLinkEntryRef entry = sFind([id](const aLinkEntry& e) { return e.id == id; });
    // -1 means no such id, though a count driven below zero can also read negative.
    return entry ? entry->useCount : -1;
}

void aLinkManager_AttachServer(const aLinkEntryRef& entry, void* server, aLinkServerReleaseProc release)
{
    TableGuard guard;
    // The entry is dereferenced without a null check, so it must be non-null.
    entry->server = server;
    entry->releaseServer = release;
}

aLinkRecordRef aLinkManager_Record(int32_t id)
{
    aLinkEntryRef entry = aLinkManager_LookupByID(id);
    if (!entry || !aVALIDLINK(entry->link))
        return aLinkRecordRef();
    // Aliasing constructor: the result shares ownership of the entry while pointing at its record,
    // so the record lives as long as the reference.
    return aLinkRecordRef(entry, entry->link);
}

void aLinkManager_SetStatus(aLinkRecord* link, int32_t status)
{
    {
        std::lock_guard<std::mutex> guard(link->statusLock);
        link->status = status;
    }
    link->statusChanged.notify_all();
}

void aLinkManager_AnnounceQueued(aLinkRecord* link)
{
    // With no watchers nothing is counted or announced, so queuedPackets moves only while someone
    // watches.
    if (link->queueWatchers.load() == 0)
        return;
    {
        std::lock_guard<std::mutex> guard(link->statusLock);
        link->queuedPackets++;
    }
    link->statusChanged.notify_all();
}

void aLinkManager_SetReady(std::atomic<bool>& flag, aLinkRecord* link, bool ready)
{
    {
        std::lock_guard<std::mutex> guard(link->statusLock);
        // The flag is written under statusLock so a waiter testing it under that lock cannot miss
        // the change before notify.
        flag = ready;
    }
    link->statusChanged.notify_all();
}
