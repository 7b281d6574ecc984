// Link: factory data (command 94), the small per-module block written at
// manufacture, one per selector. A transfer is a run of frames of the selector
// (0x40 on the first, 0x10 on writes) each answered by the module, then an
// end frame 94, 0x20 with the byte count that both sides compare:
//   read    94, sel [|0x40]          -> 94, sel, up to 26 bytes (a full frame: more follow)
//   write   94, sel|0x10 [|0x40], up to 26 bytes -> 94, sel
//   end     94, 0x20, count (2 bytes)            -> 94, 0
// An error reply has 0x80 in byte 1 and its code in byte 2.

#include <string.h>

#include <algorithm>

#include "Link.h"
#include "LinkImpl.h"
#include "aLink.h"
#include "aUEI.h"

namespace Veltrane {
namespace Lumastrix {

namespace {

const uint8_t kCodeByte = 2;
const uint8_t kEndRequestLength = 4;
const uint16_t kMaxCount = 0xFFFF;   // the end frame's count has 16 bits

bool sFactoryFilter(const aPacket* packet, void* reference)
{
    uint8_t selector = *static_cast<const uint8_t*>(reference);
    return packet->length >= COMMAND_OVERHEAD && packet->data[0] == aLINK_FACTORY_CMD &&
           (packet->data[1] == selector || packet->data[1] == (selector | aLINK_FACTORY_ERROR));
}

bool sIsError(const aPacket* reply)
{
    return reply->data[1] & aLINK_FACTORY_ERROR;
}

// An error reply that names no code (too short, or 0) still fails.
aErr sErrorCode(const aPacket* reply)
{
    uint8_t code = reply->length > kCodeByte ? reply->data[kCodeByte] : 0;
    return code != aErrNone ? static_cast<aErr>(code) : aErrUnknown;
}

// One frame of the transfer and its reply (the caller's to destroy).
aErr sExchange(Link::impl* link, uint8_t module, const uint8_t* data, uint8_t length, aPacket** reply)
{
    uint8_t selector = data[1] & aLINK_FACTORY_SELECTOR_MASK;
    return link->request(module, length, data, sFactoryFilter, &selector, aLINK_REPLY_TIMEOUT_MS, reply);
}

// The end frame with the count of bytes moved.
aErr sEnd(Link::impl* link, uint8_t module, uint16_t count)
{
    uint8_t data[kEndRequestLength] = {aLINK_FACTORY_CMD, aLINK_FACTORY_END};
    aUEI_StoreShort(&data[2], count);
    aPacket* reply = NULL;
    aErr err = sExchange(link, module, data, sizeof data, &reply);
    if (err != aErrNone)
        return err;
    if (sIsError(reply))
        err = sErrorCode(reply);
    aPacket_Destroy(&reply);
    return err;
}

}  // namespace

aErr Link::getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, size_t capacity, size_t* length)
{
    if (!buffer || !length || selector > aLINK_FACTORY_SELECTOR_MASK)
        return aErrParam;
    *length = 0;
    aErr err = readyForModule(*this, module);
    if (err != aErrNone)
        return err;
    size_t received = 0;
    bool more = true;
    for (bool first = true; more && err == aErrNone; first = false) {
        const uint8_t data[] = {aLINK_FACTORY_CMD,
                                static_cast<uint8_t>(selector | (first ? aLINK_FACTORY_FIRST : 0))};
        aPacket* reply = NULL;
        err = sExchange(m_impl, module, data, sizeof data, &reply);
        if (err != aErrNone)
            break;
        size_t count = reply->length - COMMAND_OVERHEAD;
        // The code of an error reply is no data.
        if (sIsError(reply))
            err = sErrorCode(reply);
        else if (received + count >= capacity || received + count > kMaxCount)
            err = aErrOverrun;   // one byte of the buffer stays free
        else
            memcpy(buffer + received, &reply->data[COMMAND_OVERHEAD], count);
        received += err == aErrNone ? count : 0;
        more = reply->length == aPACKET_MAX_DATA;
        aPacket_Destroy(&reply);
    }
    if (err == aErrNone)
        err = sEnd(m_impl, module, static_cast<uint16_t>(received));
    if (err == aErrNone)
        *length = received;
    return err;
}

aErr Link::setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, size_t length)
{
    if ((length > 0 && !data) || selector > aLINK_FACTORY_SELECTOR_MASK)
        return aErrParam;
    if (length > kMaxCount)
        return aErrSize;
    aErr err = readyForModule(*this, module);
    if (err != aErrNone)
        return err;
    for (size_t sent = 0; sent < length && err == aErrNone;) {
        uint8_t count = static_cast<uint8_t>(std::min(length - sent, static_cast<size_t>(aLINK_FACTORY_CHUNK)));
        uint8_t frame[aPACKET_MAX_DATA] = {
            aLINK_FACTORY_CMD,
            static_cast<uint8_t>(selector | aLINK_FACTORY_WRITE | (sent == 0 ? aLINK_FACTORY_FIRST : 0))};
        memcpy(&frame[COMMAND_OVERHEAD], data + sent, count);
        aPacket* reply = NULL;
        err = sExchange(m_impl, module, frame, static_cast<uint8_t>(COMMAND_OVERHEAD + count), &reply);
        if (err != aErrNone)
            break;
        if (sIsError(reply))
            err = sErrorCode(reply);
        else if (reply->length != COMMAND_OVERHEAD)
            err = aErrSize;
        aPacket_Destroy(&reply);
        sent += count;
    }
    if (err == aErrNone)
        err = sEnd(m_impl, module, static_cast<uint16_t>(length));
    return err;
}

}  // namespace Lumastrix
}  // namespace Veltrane
