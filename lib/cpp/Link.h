#ifndef _Lumastrix_Link_H_
#define _Lumastrix_Link_H_

// The connection through which modules are reached. A Link turns a link
// specifier into a link id of the link layer (aLink.h), waits until the link
// runs, and offers request-reply exchanges over it: raw command packets, UEI
// values, the address query. Several Links (and so several Modules) can hold
// the same link-layer link; its use count keeps it alive until the last one
// lets go.
//
// All state is in a private record, so the class itself is one pointer. A
// Link is used from one thread at a time; the link layer's threads run
// underneath, and stream callbacks run on a thread of the Link's own. Nothing
// here throws: every operation answers an aErr.

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <vector>

#include "aDefs.h"
#include "aError.h"
#include "aPacket.h"
#include "aUEIEncoding.h"
#include "packetfifo.h"

namespace Veltrane {
namespace Lumastrix {

// 127.0.0.1 as an in_addr value (network byte order) on this little-endian host.
constexpr uint32_t aWEAVE_LOOPBACK = 0x0100007F;

// Connection settings of a Link, copied by value.
struct aWeaveConfig {
    // A USB connection is made as a link server with a client link in front
    // of it, and AWEAVE specifiers are accepted.
    bool serverMode = true;
    // When discovery and connection fail, try the other of USB and AWEAVE.
    bool fallbackToOther = true;
    // The link server accepts connections on 127.0.0.1 only.
    bool loopbackOnly = true;
    // The link server's TCP port, once a server link is made.
    uint16_t serverPort = 0;
    // IPv4 address (network byte order) of the interface for discovery and
    // for the server; 127.0.0.1 by default.
    uint32_t interfaceAddress = aWEAVE_LOOPBACK;
};

// What a stream subscription calls for each stream packet, on the Link's
// callback thread: the packet (valid during the call) and the reference
// given with the subscription. Its result is not consulted.
typedef std::function<aErr(const aPacket*, void*)> StreamCallback;

// One cached stream value, keyed by a stream key.
struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;                                          // a value arrived since it was last read
    StreamCallback callback;                                     // may be empty
    void* reference = nullptr;                                   // handed to the callback
    uint32_t value = 0;                                          // the last sample's value
};

// How a Link's stream delivery went since the Link was made.
struct StreamCounts {
    uint64_t packets = 0;            // stream packets the link filter caught
    uint64_t callbacksQueued = 0;    // callbacks handed to the callback thread
    uint64_t callbacksDropped = 0;   // callbacks dropped: the queue was full
    uint64_t callbacksRun = 0;       // callbacks that have returned
};

// Stream subscription requests: command, options and the index they go to.
#define aLINK_STREAM_CMD 93
#define aLINK_STREAM_OPT_ENABLE 1
#define aLINK_STREAM_OPT_DISABLE 2
// Stream packets: where the kind, the subindex and the timestamp sit.
#define aLINK_STREAM_KIND_BYTE 3
#define aLINK_STREAM_SUBINDEX_BYTE 4
#define aLINK_STREAM_TIMESTAMP_BYTE 4
#define aLINK_STREAM_TIMESTAMP_SIZE 8
// The element value that stands for "any" in a stream key.
#define aLINK_STREAM_ANY 0xFF
// Wildcard masks: every combination of index, option, command and subindex.
#define aLINK_STREAM_WILDCARDS 15
// Slots of a Link's callback queue. One stays free: when 499 callbacks wait,
// the callbacks of further stream packets are dropped (and counted).
#define aLINK_STREAM_QUEUE_CAPACITY 500

// Store slots (command 4): sub-commands, chunk size, the handle that is none.
#define aLINK_SLOT_CMD 4
#define aLINK_SLOT_CAPACITY 1
#define aLINK_SLOT_SIZE 2
#define aLINK_SLOT_OPEN_READ 3
#define aLINK_SLOT_OPEN_WRITE 4
#define aLINK_SLOT_READ 6
#define aLINK_SLOT_WRITE 7
#define aLINK_SLOT_CLOSE 8
#define aLINK_SLOT_ERROR 0x80
#define aLINK_SLOT_CHUNK 25
#define aLINK_SLOT_NO_HANDLE 255
// Opening a slot may take the module longer than other requests.
#define aLINK_SLOT_OPEN_TIMEOUT_MS 3000

// Factory data (command 94): flags of a request's byte 1 over the selector.
#define aLINK_FACTORY_CMD 94
#define aLINK_FACTORY_SELECTOR_MASK 0x0F
#define aLINK_FACTORY_FIRST 0x40
#define aLINK_FACTORY_WRITE 0x10
#define aLINK_FACTORY_END 0x20
#define aLINK_FACTORY_ERROR 0x80
// Header bytes of a factory data frame; data bytes per frame.
constexpr uint8_t COMMAND_OVERHEAD = 2;
#define aLINK_FACTORY_CHUNK (aPACKET_MAX_DATA - COMMAND_OVERHEAD)

// Polls of the connect procedure while the link comes up.
#define aLINK_CONNECT_POLL_MS 10
#define aLINK_CONNECT_POLLS 200
// Replies are awaited this long.
#define aLINK_REPLY_TIMEOUT_MS 1000
// Longest name kept.
#define aLINK_MAX_NAME 1024

class Link {
public:
    // Kinds of stream packet (data[3] of a single sample).
    enum STREAM_PACKET {
        STREAM_PACKET_NONE = 0,
        STREAM_PACKET_BYTE = 1,
        STREAM_PACKET_SHORT = 2,
        STREAM_PACKET_INT = 3,
        STREAM_PACKET_BYTES = 4,   // a frame of a multi-packet byte string
        STREAM_PACKET_SUB_BYTE = 5,
        STREAM_PACKET_SUB_SHORT = 6,
        STREAM_PACKET_SUB_INT = 7
    };

    // Elements of a stream key (bits 8 * element .. ; the subindex at 32).
    enum STREAM_KEY {
        STREAM_KEY_MODULE = 0,
        STREAM_KEY_COMMAND = 1,
        STREAM_KEY_OPTION = 2,
        STREAM_KEY_INDEX = 3,
        STREAM_KEY_SUBINDEX = 4
    };

    explicit Link(const char* name);
    Link(const linkSpec& specifier, const char* name);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // aErrBusy while connected.
    aErr setLinkSpecifier(const linkSpec& specifier);
    // aErrNotFound when none is stored.
    aErr getLinkSpecifier(linkSpec* specifier) const;
    const char* getName() const;
    aErr getConfig(aWeaveConfig* config) const;
    // aErrPermission while connected.
    aErr setConfig(const aWeaveConfig& config);

    // Connects to the stored specifier; aErrConnection when a link id is held.
    aErr connect();
    // Finds a module (by serial number, or the first of the model, 0: any)
    // and connects to it.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model);
    // Holds the other Link's link-layer link too (raising its use count).
    aErr connectThroughLinkModule(Link& other);
    // Releases the link id. Always aErrNone.
    aErr disconnect();
    // Resets the link-layer link (result not reported). Always aErrNone.
    aErr reset();
    bool isConnected() const;
    // The link-layer status; kLinkError without a link id.
    int32_t getStatus() const;
    // Connections the module ended (aLink_GetConnectionLosses); 0 without a link id.
    uint32_t getConnectionLosses() const;
    // Waits for the link to stop running or its loss count to move past
    // since (aLink_AwaitConnectionLoss); aErrConnection without a link id.
    aErr awaitConnectionLoss(uint32_t since, uint32_t milliseconds) const;
    // The link-layer id; 0 while not connected.
    int32_t getLinkId() const;

    // The address of the module at the other end of the link (address query).
    aErr getModuleAddress(uint8_t* address);

    // Raw commands: the frame to module carries command, then length bytes.
    aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
    // The first packet whose first *length data bytes equal match (any
    // address); *length and data (28 bytes) then receive its length and data.
    aErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data);
    // The same, waiting at most milliseconds, and ending early with
    // aErrConnection when the link drops or its loss count moves past
    // lossesSince (getConnectionLosses before the request went out).
    aErr receivePacketUnlessLost(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data,
                                 uint32_t lossesSince, uint32_t milliseconds);

    // Packet log file for this link ("START" first).
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

    // UEI exchanges (uei records: aUEIEncoding.h).
    aErr sendUEI(const uei& record);
    aErr sendUEI(const uei& record, uint8_t subindex);
    // Awaits the reply the filter (default aUEI_Filter) accepts for the
    // record; the record's fields, not the separate arguments, are matched.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record);
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record,
                    aPacketFilter filter);
    // Discards queued replies that aUEI_Filter accepts for these values.
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

    // Stream keys and the stream value cache.
    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    // One element of a key; 0 for an element outside 0..4.
    static uint8_t getStreamKeyElement(uint64_t key, uint8_t element);
    // The cached value: aErrNone when fresh (then no longer), aErrStreamStale
    // when read before, aErrNotFound (value untouched) when not cached.
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                        uint32_t* value);

    // Stream packets. A module sends them unasked for the values it was told
    // to stream: UEI frames from the module with the stream flag (0x40) in the
    // index byte, then for a single sample the kind, for kinds 5 to 7 the
    // subindex, an 8-byte big-endian timestamp, the value (1, 2 or 4 bytes,
    // big-endian) and a trailer byte 0. A frame whose trailer is not 0 is one
    // of a multi-packet byte string (kind STREAM_PACKET_BYTES).
    static bool isStreamPacket(const aPacket* packet);
    // The kind; false (kind STREAM_PACKET_NONE) for no stream packet.
    static bool getStreamPacketType(const aPacket* packet, STREAM_PACKET* kind);
    // Kinds 5 to 7 carry a subindex.
    static bool isSubindexType(STREAM_PACKET kind);
    // A stream packet of one sample: not bytes, trailer 0, the length of its kind.
    static bool isStreamSample(const aPacket* packet);
    // aErrPacket for no single sample, aErrSize for a bytes frame; otherwise
    // each non-null output receives its part (subindex 0 for kinds 1 to 3).
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
    // Either output may be null.
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

    // Stream subscriptions. Subscribing (enable) stores the callback for
    // (module, command, option, index), where 0xFF in command, option or index
    // stands for any, and tells the module to stream; from then on the link
    // keeps the last value of every matching stream (getStreamValue) and runs
    // the callback for each packet on the Link's callback thread, in order.
    // Unsubscribing forgets every entry under the same elements and tells
    // the module to stop. aErrParam for an odd module address or 0xFF; when the
    // request fails or the module refuses it, the entries are forgotten and
    // its error is the result. Forgetting the last subscription stops the
    // callback thread: a callback running then is waited for (unless this is
    // called from it). A callback must not destroy its Link.
    aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                StreamCallback callback, void* reference);
    // The same without a callback: values only.
    aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    // Keys of the table, in order, whose elements each equal the argument or
    // the argument is 0xFF. lock: take the table lock (false when held).
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                 uint8_t subindex, bool lock);
    // Key to last value of every listed key without a wildcard element;
    // aErrParam for a null map.
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                         std::map<uint64_t, uint32_t>* status);
    // Asks the module whether it streams (1) or not (0) to *streaming.
    aErr isLinkStreaming(uint8_t module, uint8_t* streaming);
    StreamCounts getStreamCounts() const;
    // The link-layer user filter (aPacketFilter) that catches stream packets;
    // reference: the Link's private record.
    static bool linkStreamFilter(const aPacket* packet, void* reference);

    // Store slots: numbered slots in numbered stores of a module, kept on
    // the module (programs, files). Sizes are bytes.
    aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);
    aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
    // Writes length bytes into the slot in chunks whose sums the module
    // confirms. aErrMedia when the slot cannot be opened, aErrIO for a chunk
    // the module took differently; the slot is closed in every case.
    aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
    // Reads the slot into buffer; *length receives the bytes read.
    // aErrOverrun when the slot holds more than capacity (its first capacity
    // bytes were read), aErrMedia when it cannot be opened.
    aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                         size_t* length);

    // Factory data: the module's data block of one selector (0..15).
    // aErrOverrun when the block does not fit with one byte to spare.
    aErr getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, size_t capacity, size_t* length);
    aErr setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, size_t length);

    // The private record (LinkImpl.h), for the library's own Link parts.
    struct impl;
    impl* getImpl() const { return m_impl; }

private:
    impl* m_impl;
};

}  // namespace Lumastrix
}  // namespace Veltrane

#endif
