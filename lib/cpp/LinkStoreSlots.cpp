// Link: store slots (command 4). Every step is one request frame and one
// reply, picked out of the inbound queue by the slot filter:
//   capacity   4, 1, store, slot  -> 4, 1, store, slot, capacity (2 bytes)
//   size       4, 2, store, slot  -> 4, 2, store, slot, size (2 bytes)
//   open       4, 3|4, store, slot -> 4, 3|4, store, slot, handle
//   read       4, 6, handle        -> 4, 6, handle, 1..25 bytes
//   write      4, 7, handle, bytes -> 4, 7, handle, 8-bit sum of the bytes
//   close      4, 8, handle        -> 4, 8, handle, code
// An error reply has 0x80 in byte 1 and its code after the echoed request.

#include <string.h>

#include <algorithm>

#include "Link.h"
#include "LinkImpl.h"
#include "aLink.h"
#include "aUEI.h"

namespace Veltrane {
namespace Lumastrix {

namespace {

const uint8_t kSlotHeader = 3;   // command, sub-command, handle
const uint8_t kSizeReplyLength = 6;
const uint8_t kCloseReplyLength = 4;
// Where an error reply's code sits: after store and slot, or after the handle.
const uint8_t kSlotCodeByte = 4;
const uint8_t kHandleCodeByte = 3;

struct SlotRequest {
    uint8_t subCommand;
    uint8_t store;
    uint8_t slot;
    uint8_t handle;
};

bool sSlotFilter(const aPacket* packet, void* reference)
{
    const SlotRequest* request = static_cast<const SlotRequest*>(reference);
    if (packet->length < 4 || packet->data[0] != aLINK_SLOT_CMD ||
        (packet->data[1] & ~aLINK_SLOT_ERROR) != request->subCommand)
        return false;
    if (request->subCommand <= aLINK_SLOT_OPEN_WRITE)
        return packet->data[2] == request->store && packet->data[3] == request->slot;
    return packet->data[2] == request->handle;
}

bool sIsError(const aPacket* reply)
{
    return reply->data[1] & aLINK_SLOT_ERROR;
}

// The code of an error reply. One that names none (too short, or 0) must
// still fail.
aErr sErrorCode(const aPacket* reply, uint8_t codeByte)
{
    uint8_t code = reply->length > codeByte ? reply->data[codeByte] : 0;
    return code != aErrNone ? static_cast<aErr>(code) : aErrUnknown;
}

uint8_t sSum(const uint8_t* bytes, size_t count)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < count; i++)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

// One exchange of a slot step; *reply is the caller's to destroy.
aErr sSlotExchange(Link::impl* link, uint8_t module, SlotRequest request, const uint8_t* data, uint8_t length,
                   uint32_t milliseconds, aPacket** reply)
{
    return link->request(module, length, data, sSlotFilter, &request, milliseconds, reply);
}

// Capacity or size: a 16-bit value after store and slot.
aErr sSlotValue(Link& owner, uint8_t module, uint8_t subCommand, uint8_t store, uint8_t slot, size_t* value)
{
    if (!value)
        return aErrParam;
    aErr err = readyForModule(owner, module);
    if (err != aErrNone)
        return err;
    const uint8_t data[] = {aLINK_SLOT_CMD, subCommand, store, slot};
    aPacket* reply = NULL;
    err = sSlotExchange(owner.getImpl(), module, SlotRequest{subCommand, store, slot, 0}, data, sizeof data,
                        aLINK_REPLY_TIMEOUT_MS, &reply);
    if (err != aErrNone)
        return err;
    if (sIsError(reply))
        err = sErrorCode(reply, kSlotCodeByte);
    else if (reply->length != kSizeReplyLength)
        err = aErrUnknown;
    else
        *value = aUEI_RetrieveShort(&reply->data[kSlotCodeByte]);
    aPacket_Destroy(&reply);
    return err;
}

// The handle of a newly opened slot, or aLINK_SLOT_NO_HANDLE.
uint8_t sOpen(Link::impl* link, uint8_t module, uint8_t subCommand, uint8_t store, uint8_t slot)
{
    const uint8_t data[] = {aLINK_SLOT_CMD, subCommand, store, slot};
    aPacket* reply = NULL;
    if (sSlotExchange(link, module, SlotRequest{subCommand, store, slot, 0}, data, sizeof data,
                      aLINK_SLOT_OPEN_TIMEOUT_MS, &reply) != aErrNone)
        return aLINK_SLOT_NO_HANDLE;
    // The handle follows store and slot; a reply without it opened nothing.
    uint8_t handle = !sIsError(reply) && reply->length > kSlotCodeByte ? reply->data[kSlotCodeByte]
                                                                        : aLINK_SLOT_NO_HANDLE;
    aPacket_Destroy(&reply);
    return handle;
}

aErr sClose(Link::impl* link, uint8_t module, uint8_t handle)
{
    const uint8_t data[] = {aLINK_SLOT_CMD, aLINK_SLOT_CLOSE, handle};
    aPacket* reply = NULL;
    // A close nobody confirmed is no success: the module may not have the data.
    aErr err = sSlotExchange(link, module, SlotRequest{aLINK_SLOT_CLOSE, 0, 0, handle}, data, sizeof data,
                             aLINK_REPLY_TIMEOUT_MS, &reply);
    if (err != aErrNone)
        return err;
    if (reply->length != kCloseReplyLength)
        err = aErrIO;
    else if (sIsError(reply))
        err = sErrorCode(reply, kHandleCodeByte);
    aPacket_Destroy(&reply);
    return err;
}

// Writes one chunk and checks the sum the module took.
aErr sWriteChunk(Link::impl* link, uint8_t module, uint8_t handle, const uint8_t* bytes, uint8_t count)
{
    uint8_t data[aPACKET_MAX_DATA] = {aLINK_SLOT_CMD, aLINK_SLOT_WRITE, handle};
    memcpy(&data[kSlotHeader], bytes, count);
    aPacket* reply = NULL;
    aErr err = sSlotExchange(link, module, SlotRequest{aLINK_SLOT_WRITE, 0, 0, handle}, data,
                             static_cast<uint8_t>(kSlotHeader + count), aLINK_REPLY_TIMEOUT_MS, &reply);
    if (err != aErrNone)
        return err;
    // The sum follows the handle; the filter saw to it that the reply has one,
    // and whatever its length, a sum that differs confirms nothing.
    if (sIsError(reply))
        err = sErrorCode(reply, kHandleCodeByte);
    else if (reply->data[kHandleCodeByte] != sSum(bytes, count))
        err = aErrIO;
    aPacket_Destroy(&reply);
    return err;
}

// Reads the next chunk into buffer (at most room bytes); *got receives the count.
aErr sReadChunk(Link::impl* link, uint8_t module, uint8_t handle, uint8_t* buffer, size_t room, size_t* got)
{
    const uint8_t data[] = {aLINK_SLOT_CMD, aLINK_SLOT_READ, handle};
    aPacket* reply = NULL;
    aErr err = sSlotExchange(link, module, SlotRequest{aLINK_SLOT_READ, 0, 0, handle}, data, sizeof data,
                             aLINK_REPLY_TIMEOUT_MS, &reply);
    if (err != aErrNone)
        return err;
    if (reply->length <= kSlotHeader) {
        err = aErrUnknown;
    } else if (sIsError(reply)) {
        err = sErrorCode(reply, kHandleCodeByte);
    } else {
        *got = std::min(room, static_cast<size_t>(reply->length - kSlotHeader));
        memcpy(buffer, &reply->data[kSlotHeader], *got);
    }
    aPacket_Destroy(&reply);
    return err;
}

}  // namespace

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity)
{
    return sSlotValue(*this, module, aLINK_SLOT_CAPACITY, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size)
{
    return sSlotValue(*this, module, aLINK_SLOT_SIZE, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length)
{
    if (length > 0 && !data)
        return aErrParam;
    aErr err = readyForModule(*this, module);
    if (err != aErrNone)
        return err;
    uint8_t handle = sOpen(m_impl, module, aLINK_SLOT_OPEN_WRITE, store, slot);
    if (handle == aLINK_SLOT_NO_HANDLE)
        return aErrMedia;
    for (size_t sent = 0; sent < length && err == aErrNone;) {
        uint8_t count = static_cast<uint8_t>(std::min(length - sent, static_cast<size_t>(aLINK_SLOT_CHUNK)));
        err = sWriteChunk(m_impl, module, handle, data + sent, count);
        sent += count;
    }
    aErr closed = sClose(m_impl, module, handle);
    return err != aErrNone ? err : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                           size_t* length)
{
    if (!length || (capacity > 0 && !buffer))
        return aErrParam;
    *length = 0;
    size_t size = 0;
    aErr err = storeSlotSize(module, store, slot, &size);
    if (err != aErrNone)
        return err;
    uint8_t handle = sOpen(m_impl, module, aLINK_SLOT_OPEN_READ, store, slot);
    if (handle == aLINK_SLOT_NO_HANDLE)
        return aErrMedia;
    const size_t wanted = std::min(capacity, size);
    size_t read = 0;
    while (read < wanted && err == aErrNone) {
        size_t got = 0;
        err = sReadChunk(m_impl, module, handle, buffer + read, wanted - read, &got);
        read += got;
    }
    aErr closed = sClose(m_impl, module, handle);
    if (err == aErrNone)
        err = closed;
    if (err != aErrNone)
        return err;
    *length = wanted;
    return capacity < size ? aErrOverrun : aErrNone;
}

}  // namespace Lumastrix
}  // namespace Veltrane
