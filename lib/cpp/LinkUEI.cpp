// Link: UEI requests out, UEI replies in.

#include "Link.h"
#include "LinkImpl.h"
#include "aLink.h"

namespace Veltrane {
namespace Lumastrix {

namespace {

// A null packet means its creation failed. sPut owns the packet it is given and destroys it
// whether or not it was sent.
aErr sPut(int32_t linkId, aPacket* packet)
{
    if (!packet)
        return aErrResource;
    aErr err = aLink_PutPacket(linkId, packet);
    aPacket_Destroy(&packet);
    return err;
}

}  // namespace

// Byte strings go out as a sequence of frames; the first frame that fails ends the call, and
// frames already sent stay sent. A zero length with null data is accepted and sends however many
// frames aUEI_BytesFrameCount gives for zero.
aErr Link::sendUEI(const uei& record)
{
    if (!isConnected())
        return aErrConnection;
    if (!isValidModuleAddress(record.module))
        return aErrPacket;
    if (record.valueType != kUEIBytes)
        return sPut(m_impl->linkId, aUEI_CreateRequest(&record));
    if (record.value.bytes.length > aUEI_BYTES_MAX)
        return aErrSize;
    if (record.value.bytes.length > 0 && !record.value.bytes.data)
        return aErrParam;
    size_t frames = aUEI_BytesFrameCount(record.value.bytes.length);
    for (size_t sequence = 0; sequence < frames; sequence++) {
        aErr err = sPut(m_impl->linkId, aUEI_CreateBytesFrame(&record, sequence));
        if (err != aErrNone)
            return err;
    }
    return aErrNone;
}

aErr Link::sendUEI(const uei& record, uint8_t subindex)
{
    if (!isConnected())
        return aErrConnection;
    if (!isValidModuleAddress(record.module))
        return aErrPacket;
    // Byte strings have no subindexed form.
    if (record.valueType == kUEIBytes)
        return aErrParam;
    // aUEI_CreateSubindexRequest builds the subindexed form; a null result reaches sPut as
    // aErrResource.
    return sPut(m_impl->linkId, aUEI_CreateSubindexRequest(&record, subindex));
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record)
{
    return receiveUEI(module, command, option, index, record, aUEI_Filter);
}

// Command, option and index go unused here: the match is left to filter, which receives the record
// as its reference.
aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* record, aPacketFilter filter)
{
    if (!isConnected())
        return aErrConnection;
    if (!isValidModuleAddress(module))
        return aErrPacket;
    if (!record || !filter)
        return aErrParam;
    // Waits up to aLINK_REPLY_TIMEOUT_MS; the packet itself is destroyed at once, only the record
    // is kept.
    aPacket* packet = aLink_AwaitFirst(m_impl->linkId, filter, record, aLINK_REPLY_TIMEOUT_MS);
    if (!packet)
        return aErrTimeout;
    aPacket_Destroy(&packet);
    return aErrNone;
}

// The same record serves as request and then as the pattern for its reply, so its fields change.
aErr Link::impl::exchangeUEI(uei* record, uint8_t replyOption)
{
    aErr err = owner->sendUEI(*record);
    if (err != aErrNone)
        return err;
    record->option = replyOption;
    // The mask strips the flag bits from the index, so the reply is matched by index alone.
    record->index &= aUEI_INDEX_MASK;
    err = owner->receiveUEI(record->module, record->command, replyOption, record->index, record);
    // A reply flagged as an error carries the error code in its byte value, which is returned as
    // the aErr.
    if (err == aErrNone && (record->index & aUEI_INDEX_ERROR))
        return static_cast<aErr>(record->value.byteVal);
    return err;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index)
{
    if (!isConnected())
        return aErrConnection;
    if (!isValidModuleAddress(module))
        return aErrPacket;
    // A zeroed record holding only the four elements serves as the drain's pattern; the drain's
    // own outcome is not reported.
    uei scratch = {};
    scratch.module = module;
    scratch.command = command;
    scratch.option = option;
    scratch.index = index;
    aLink_DrainPackets(m_impl->linkId, aUEI_Filter, &scratch);
    return aErrNone;
}

}  // namespace Lumastrix
}  // namespace Veltrane
