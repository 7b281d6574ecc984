/*
 * Dispatches discovery and the wait for a returning module by link type, and builds the
 * find-by-serial and find-first lookups on top of enumeration. A lookup allocates a result spec
 * and passes it, with the wanted serial number, as the callback's reference. The callback copies
 * the first matching module in and stops the enumeration. An enumeration that accepted nothing
 * frees the spec, so a non-null result was always written by a match. TCP/IP modules are awaited
 * by repeatedly trying a connection until a deadline.
 */
#include "discover.h"

#include <arpa/inet.h>
#include <string.h>

#include <chrono>

#include "aStreamsocket.h"
#include "aTime.h"

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* reference,
                                    uint32_t networkInterface)
{
    if (!callback)
        return 0;
    switch (type) {
    case USB: return aDiscovery_EnumerateUSBModules(callback, reference);
    case TCPIP: return aDiscovery_EnumerateTCPIPModules(callback, reference);
    case AWEAVE: return aDiscovery_Enumerate_aWeaveModules(callback, reference, networkInterface);
    default: return 0;   // SERIAL lines cannot be enumerated; INVALID names no transport
    }
}

// ---------------------------------------------------------------------------
// Finders: the reference is the result record, already allocated; a match
// overwrites all of it, so nothing of the search (the wanted serial number)
// survives in a result that was found.

typedef struct {
    // Allocated by sFind before enumerating; on success it is handed to sFind's caller.
    linkSpec* result;
    uint32_t serialNumber;
} sSearch;

// A mismatch returns true so the enumeration keeps looking. A match copies the module, sets
// success and returns false, so only the first match is kept and counted.
static bool cbSNCallback(const linkSpec* found, bool* success, void* reference)
{
    sSearch* search = static_cast<sSearch*>(reference);
    if (found->serial_num != search->serialNumber)
        return true;
    memcpy(search->result, found, sizeof(linkSpec));
    *success = true;
    return false;
}

static bool cbFirstCallback(const linkSpec* found, bool* success, void* reference)
{
    sSearch* search = static_cast<sSearch*>(reference);
    // Modules reporting serial number 0 are passed over and never count as first.
    if (found->serial_num == 0)
        return true;
    memcpy(search->result, found, sizeof(linkSpec));
    *success = true;
    return false;
}

static linkSpec* sFind(linkType type, aDiscoveryCallback callback, uint32_t serialNumber, uint32_t networkInterface)
{
    sSearch search = {aLinkSpec_Create(type), serialNumber};
    if (!search.result)
        return NULL;
    // A count of 0 means no callback set success, so the result was never filled. It is released
    // here, and null is returned.
    if (aDiscovery_EnumerateModules(type, callback, &search, networkInterface) == 0)
        aLinkSpec_Destroy(&search.result);
    return search.result;
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface)
{
    return sFind(type, cbSNCallback, serialNumber, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface)
{
    return sFind(type, cbFirstCallback, 0, networkInterface);
}

// ---------------------------------------------------------------------------
// A module coming back

static aErr sAwaitLinkService(uint32_t address, uint16_t port, uint32_t milliseconds)
{
    // The steady clock keeps changes to the wall clock from stretching or shortening the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        aStreamRef probe = NULL;
        // A connection that succeeds is the only sign the service is back, so the probe is closed
        // again at once.
        if (aStream_CreateSocket(address, port, &probe) == aErrNone) {
            aStream_Destroy(&probe);
            return aErrNone;
        }
        // The sleep is capped by the time left. For example, with 15 ms remaining it sleeps 15 ms
        // rather than 20, so the last probe falls on the deadline. A wait of 0 ms still makes one
        // probe before aErrTimeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return aErrTimeout;
        aTime_MSSleep(left.count() < aDISCOVERY_RETURN_PROBE_MS ? static_cast<uint32_t>(left.count())
                                                                : aDISCOVERY_RETURN_PROBE_MS);
    }
}

aErr aDiscovery_AwaitModule(const linkSpec* spec, uint32_t milliseconds)
{
    if (!spec)
        return aErrParam;
    switch (spec->type) {
    case USB: return aDiscovery_AwaitUSBModule(spec->serial_num, milliseconds);
    // The specifier's port is narrowed to 16 bits for the socket call.
    case TCPIP: return sAwaitLinkService(spec->ip_address, static_cast<uint16_t>(spec->port), milliseconds);
    default: return aErrUnimplemented;
    }
}

// ---------------------------------------------------------------------------
// Interfaces

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, size_t length)
{
    // Even a short address needs the full 16-byte buffer; a smaller length writes nothing and
    // returns 0.
    if (!text || length < aDISCOVERY_IPV4_TEXT_SIZE)
        return 0;
    memset(text, 0, length);
    struct in_addr in;
    in.s_addr = address;
    if (!inet_ntop(AF_INET, &in, text, static_cast<socklen_t>(length)))
        return 0;
    return strlen(text);
}
