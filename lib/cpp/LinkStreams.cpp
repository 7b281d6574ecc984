// Link: stream packets, subscriptions, and the link filter that catches
// stream packets on the link's reader, fills the stream value cache and
// queues the subscribers' callbacks.

#include <new>

#include "Link.h"
#include "LinkImpl.h"
#include "aLink.h"
#include "aUEI.h"

namespace Veltrane {
namespace Lumastrix {

namespace {

// Length of a single sample, and the width of its value, by kind (0: no sample).
const uint8_t kSampleLength[] = {0, 14, 15, 17, 0, 15, 16, 18};
// getStreamSample folds this many bytes that follow the timestamp into the value, most significant
// first; indexed by the same STREAM_PACKET kind as kSampleLength.
const uint8_t kValueWidth[] = {0, 1, 2, 4, 0, 1, 2, 4};

// An unset bit gives 0, which leaves that element of a key unchanged when the mask is OR'd into
// it.
uint8_t sAnyIf(unsigned bits, unsigned bit)
{
    return (bits & bit) ? aLINK_STREAM_ANY : 0;
}

// Mask i (0..14) sets the elements named by the bits of i + 1: 1 index,
// 2 option, 4 command, 8 subindex. The module is never a wildcard.
struct WildcardMasks {
    uint64_t mask[aLINK_STREAM_WILDCARDS];
    // Worked example: i = 5 gives bits 6, so command (4) and option (2) become wildcards; i = 7
    // gives bits 8, the subindex alone; i = 14 gives bits 15, all four.
    WildcardMasks()
    {
        for (unsigned i = 0; i < aLINK_STREAM_WILDCARDS; i++) {
            unsigned bits = i + 1;
            mask[i] = Link::createStreamKey(0, sAnyIf(bits, 4), sAnyIf(bits, 2), sAnyIf(bits, 1), sAnyIf(bits, 8));
        }
    }
};
// Built once during static initialisation; linkStreamFilter tries each of its masks on every
// stream packet's key.
const WildcardMasks kWildcards;

// A wanted element of aLINK_STREAM_ANY matches any stored element, including one that is itself
// the wildcard.
bool sMatches(uint8_t element, uint8_t wanted)
{
    return wanted == aLINK_STREAM_ANY || element == wanted;
}

// A request of the stream command: option (flags included), index 0.
uei sStreamRequest(uint8_t module, uint8_t option, int32_t valueType)
{
    // Zeroed first so the value and every field not set here start clear; callers fill the value
    // afterwards.
    uei record = {};
    record.module = module;
    record.command = aLINK_STREAM_CMD;
    record.option = option;
    record.index = aUEI_INDEX_REQUEST;
    record.valueType = valueType;
    return record;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stream packets

bool Link::isStreamPacket(const aPacket* packet)
{
    // The length bound keeps data[length - 1], which the callers below read, within the packet's
    // data.
    return aVALIDPACKET(packet) && packet->length <= aPACKET_MAX_DATA && aUEI_isStreamPacket(packet);
}

// *kind is reset before any test, so every false return leaves STREAM_PACKET_NONE behind.
bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* kind)
{
    if (kind)
        *kind = STREAM_PACKET_NONE;
    if (!isStreamPacket(packet))
        return false;
    STREAM_PACKET found = STREAM_PACKET_BYTES;
    // A zero last byte marks a typed sample whose kind sits at aLINK_STREAM_KIND_BYTE; any other
    // last byte makes the packet a plain byte stream.
    if (packet->data[packet->length - 1] == 0) {
        uint8_t named = packet->data[aLINK_STREAM_KIND_BYTE];
        // A kind byte outside STREAM_PACKET_BYTE..STREAM_PACKET_SUB_INT rejects the packet, so
        // kSampleLength and kValueWidth are never indexed past the named kinds.
        if (named < STREAM_PACKET_BYTE || named > STREAM_PACKET_SUB_INT)
            return false;
        found = static_cast<STREAM_PACKET>(named);
    }
    if (kind)
        *kind = found;
    return true;
}

// Relies on the subindexed kinds being contiguous in the STREAM_PACKET enumeration.
bool Link::isSubindexType(STREAM_PACKET kind)
{
    return kind >= STREAM_PACKET_SUB_BYTE && kind <= STREAM_PACKET_SUB_INT;
}

// Beyond the kind, the length must equal kSampleLength for that kind, so a truncated or padded
// packet is not a sample and getStreamSample reads no byte past it.
bool Link::isStreamSample(const aPacket* packet)
{
    STREAM_PACKET kind;
    return getStreamPacketType(packet, &kind) && kind != STREAM_PACKET_BYTES &&
           packet->data[packet->length - 1] == 0 && packet->length == kSampleLength[kind];
}

// Errors are told apart: not a stream packet or wrong length gives aErrPacket, a byte stream gives
// aErrSize. Any output pointer may be null. In subindexed kinds the subindex byte comes first,
// which shifts the timestamp and value by one.
aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex)
{
    STREAM_PACKET kind;
    if (!getStreamPacketType(packet, &kind))
        return aErrPacket;
    if (kind == STREAM_PACKET_BYTES)
        return aErrSize;
    if (!isStreamSample(packet))
        return aErrPacket;
    const bool withSubindex = isSubindexType(kind);
    const uint8_t* at = &packet->data[aLINK_STREAM_TIMESTAMP_BYTE + (withSubindex ? 1 : 0)];
    // High half first: bytes giving 0x00000001 then 0x00000002 yield 0x0000000100000002;
    // getTimestampParts splits it back the same way.
    if (timestamp)
        *timestamp = static_cast<uint64_t>(aUEI_RetrieveInt(at)) << 32 | aUEI_RetrieveInt(at + 4);
    at += aLINK_STREAM_TIMESTAMP_SIZE;
    // Example: a two-byte value of 0x01 0x02 folds to 0x0102, that is 258.
    if (value) {
        uint32_t v = 0;
        for (uint8_t i = 0; i < kValueWidth[kind]; i++)
            v = v << 8 | at[i];
        *value = v;
    }
    if (subindex)
        *subindex = withSubindex ? packet->data[aLINK_STREAM_SUBINDEX_BYTE] : 0;
    return aErrNone;
}

// The inverse of the composition in getStreamSample; either pointer may be null.
void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low)
{
    if (high)
        *high = static_cast<uint32_t>(timestamp >> 32);
    if (low)
        *low = static_cast<uint32_t>(timestamp);
}

// ---------------------------------------------------------------------------
// The link filter, on the link's reader

bool Link::linkStreamFilter(const aPacket* packet, void* reference)
{
    // Any packet that is not a stream packet returns false here and is left to the reader; every
    // stream packet returns true.
    STREAM_PACKET kind;
    if (!getStreamPacketType(packet, &kind))
        return false;
    impl* link = static_cast<impl*>(reference);
    // Counted before any lookup, so packets nobody subscribed to still show in the counts.
    link->delivery.countPacket();
    uint8_t subindex = isSubindexType(kind) ? packet->data[aLINK_STREAM_SUBINDEX_BYTE] : 0;
    // The key uses the sender's address as module, data[0] as command and the masked option and
    // index bytes, so flag bits never split one stream into several keys.
    uint64_t key = createStreamKey(packet->address, packet->data[0], packet->data[1] & aUEI_OPTION_MASK,
                                   packet->data[2] & aUEI_INDEX_MASK, subindex);
    uint32_t value = 0;
    // Byte streams and malformed samples leave sample false: they still reach callbacks but never
    // touch a cached value.
    bool sample = getStreamSample(packet, NULL, &value, NULL) == aErrNone;

    // Held across every queue call, which keeps the delivery's single-producer rule even when
    // several threads read the link.
    std::lock_guard<std::mutex> hold(link->streamLock);
    auto exact = link->streams.find(key);
    if (exact != link->streams.end()) {
        // An entry with an empty callback, such as one made by enableStream or by the first-sample
        // step below, queues nothing.
        link->delivery.queue(exact->second.callback, exact->second.reference, packet);
        if (sample) {
            exact->second.value = value;
            exact->second.fresh = true;
        }
    }
    bool wildcardMatched = false;
    // Subscriptions are stored with subindex aLINK_STREAM_ANY, so a packet with subindex 3 misses
    // the exact lookup and is found through mask i = 7 (subindex only).
    for (uint64_t mask : kWildcards.mask) {
        // A packet element that reads 0xFF already is no wildcard match.
        if ((key | mask) == key)
            continue;
        auto found = link->streams.find(key | mask);
        if (found == link->streams.end())
            continue;
        wildcardMatched = true;
        link->delivery.queue(found->second.callback, found->second.reference, packet);
    }
    // The first sample of a stream that a wildcard subscribed to gets its own
    // entry, so its value can be read.
    if (exact == link->streams.end() && wildcardMatched && sample) {
        try {
            // operator[] may allocate, hence the bad_alloc handler below.
            StreamEntry& entry = link->streams[key];
            entry.key = key;
            entry.value = value;
            entry.fresh = true;
        } catch (const std::bad_alloc&) {
            // The value is lost; the next sample tries again.
        }
    }
    return true;
}

// Without a link id this returns aErrConfiguration, which registerStreamCallback treats as no
// error. Enabling again while installed reinstalls the filter and start() finds the thread
// running; a failed start gives aErrResource with the filter still marked installed.
aErr Link::impl::installStreamFilter(bool enable)
{
    if (!linkId)
        return aErrConfiguration;
    if (enable) {
        aErr err = aLink_InstallUserPacketFilter(linkId, Link::linkStreamFilter, this);
        if (err != aErrNone)
            return err;
        streamFilterInstalled = true;
        return delivery.start() ? aErrNone : aErrResource;
    }
    releaseStreams();
    return aErrNone;
}

// The filter is taken off first so no further callbacks are queued, then the entries go under
// streamLock, then the delivery stops, which discards callbacks still waiting and joins its thread
// unless called from a callback.
void Link::impl::releaseStreams()
{
    // Only this Link's own filter: the link may be shared with other Links.
    if (streamFilterInstalled && linkId)
        aLink_InstallUserPacketFilter(linkId, NULL, NULL);
    streamFilterInstalled = false;
    {
        std::lock_guard<std::mutex> hold(streamLock);
        streams.clear();
    }
    delivery.stop();
}

// ---------------------------------------------------------------------------
// Subscriptions

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  StreamCallback callback, void* reference)
{
    // The module must be a valid address and not the wildcard; command, option and index may be
    // aLINK_STREAM_ANY.
    if (!m_impl)
        return aErrResource;
    if (!isValidModuleAddress(module) || module == aLINK_STREAM_ANY)
        return aErrParam;
    // Subscriptions always carry the subindex wildcard, which linkStreamFilter reaches through its
    // subindex-only mask.
    uint64_t key = createStreamKey(module, command, option, index, aLINK_STREAM_ANY);
    bool empty = false;
    try {
        std::lock_guard<std::mutex> hold(m_impl->streamLock);
        if (enable) {
            // Enabling an existing key replaces its callback and reference.
            StreamEntry& entry = m_impl->streams[key];
            entry.key = key;
            entry.callback = std::move(callback);
            entry.reference = reference;
        } else {
            // lock is false because streamLock is already held here and std::mutex cannot be
            // locked twice by one thread; disabling removes every matching key, the per-stream
            // entries made by the filter included.
            for (uint64_t listed : filterActiveStreamKeys(module, command, option, index, aLINK_STREAM_ANY, false))
                m_impl->streams.erase(listed);
        }
        // Decides whether the filter stays: installed while any entry is left, released when none
        // is.
        empty = m_impl->streams.empty();
    } catch (const std::bad_alloc&) {
        return aErrMemory;
    }
    // Without a link id the request below fails and says so.
    aErr err = m_impl->installStreamFilter(!empty);
    if (err == aErrConfiguration)
        err = aErrNone;

    if (err == aErrNone) {
        uint8_t requestOption = enable ? aLINK_STREAM_OPT_ENABLE : aLINK_STREAM_OPT_DISABLE;
        // The option byte carries the enable or disable flag together with the set flag; the value
        // sent is the low 32 bits of the key.
        uei record = sStreamRequest(module, static_cast<uint8_t>(requestOption | aUEI_SET), kUEIInt);
        record.value.intVal = static_cast<uint32_t>(key);
        err = m_impl->exchangeUEI(&record, static_cast<uint8_t>(requestOption | aUEI_SET_REPLY));
    }
    // Any failure removes every entry matching the request, even a subscription that existed
    // before a failed enable, and releases the filter when the map is left empty.
    if (err != aErrNone) {
        {
            std::lock_guard<std::mutex> hold(m_impl->streamLock);
            for (uint64_t listed : filterActiveStreamKeys(module, command, option, index, aLINK_STREAM_ANY, false))
                m_impl->streams.erase(listed);
            empty = m_impl->streams.empty();
        }
        if (empty)
            m_impl->installStreamFilter(false);
    }
    return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable)
{
    // An empty callback keeps the stream's entry for reading its value while nothing is ever
    // queued for it.
    return registerStreamCallback(module, command, option, index, enable, StreamCallback(), NULL);
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                   uint8_t subindex, bool lock)
{
    std::vector<uint64_t> keys;
    // Without an implementation the result is an empty list.
    if (!m_impl)
        return keys;
    // Callers already holding streamLock pass lock false; with true it is taken for the scan.
    std::unique_lock<std::mutex> hold(m_impl->streamLock, std::defer_lock);
    if (lock)
        hold.lock();
    const uint8_t wanted[] = {module, command, option, index, subindex};   // by STREAM_KEY element
    for (const auto& [key, entry] : m_impl->streams) {
        bool matches = true;
        // wanted is indexed by the element number, which assumes
        // STREAM_KEY_MODULE..STREAM_KEY_SUBINDEX follow the order of that array.
        for (uint8_t element = STREAM_KEY_MODULE; element <= STREAM_KEY_SUBINDEX && matches; element++)
            matches = sMatches(getStreamKeyElement(key, element), wanted[element]);
        if (matches)
            keys.push_back(key);
    }
    return keys;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           std::map<uint64_t, uint32_t>* status)
{
    if (!status)
        return aErrParam;
    // Cleared first, so on every return the map holds only this call's results.
    status->clear();
    if (!m_impl)
        return aErrNone;
    try {
        std::lock_guard<std::mutex> hold(m_impl->streamLock);
        // The scan and the lookups below run under the same lock, so find cannot miss a key just
        // listed.
        for (uint64_t key : filterActiveStreamKeys(module, command, option, index, subindex, false)) {
            bool wildcard = false;
            for (uint8_t element = STREAM_KEY_MODULE; element <= STREAM_KEY_SUBINDEX; element++)
                wildcard = wildcard || getStreamKeyElement(key, element) == aLINK_STREAM_ANY;
            // Keys holding any wildcard element are subscriptions, not streams, and have no value
            // of their own; only concrete streams and their last sample are reported.
            if (!wildcard)
                (*status)[key] = m_impl->streams.find(key)->second.value;
        }
    } catch (const std::bad_alloc&) {
        status->clear();
        return aErrMemory;
    }
    return aErrNone;
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* streaming)
{
    if (!streaming)
        return aErrParam;
    if (!m_impl)
        return aErrResource;
    // A get of the enable option with no value; the reply's byte value becomes *streaming, and
    // sendUEI rejects an invalid module with aErrPacket.
    uei record = sStreamRequest(module, static_cast<uint8_t>(aLINK_STREAM_OPT_ENABLE | aUEI_GET), kUEIVoid);
    aErr err = m_impl->exchangeUEI(&record, aLINK_STREAM_OPT_ENABLE);
    if (err == aErrNone)
        *streaming = record.value.byteVal;
    return err;
}

StreamCounts Link::getStreamCounts() const
{
    // Without an implementation a default StreamCounts is returned.
    return m_impl ? m_impl->delivery.counts() : StreamCounts();
}

}  // namespace Lumastrix
}  // namespace Veltrane
