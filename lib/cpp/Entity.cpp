/*
 * Carries out an entity's UEI exchanges through the link of the module set by init. Each request
 * takes the module address from the module and stamps command, option and index with request flags
 * before Link::sendUEI. It then puts back the plain option and index, so that Link::receiveUEI
 * matches the reply by the record's fields. Gets first try Link::getStreamValue and only go out to
 * the module on aErrNotFound. The typed gets and sets wrap a record through sTyped, sValueRecord
 * and sGet. Without a module whose getLink answers a link, every exchange returns aErrResource.
 */
#include "Entity.h"

#include <new>

#include "Link.h"
#include "Module.h"

namespace Veltrane {
namespace Lumastrix {

// Identity given by init. Until then it is zero: no module, so no link, and every exchange is
// refused.
struct EntityClass::impl {
    Module* module = nullptr;   // not owned
    uint8_t command = 0;
    uint8_t index = 0;
};

namespace {

// Null when the record failed to allocate, no module was set, or the module has no link. Every
// exchange checks this first, so the later m_impl->module dereferences only run with both present.
Link* sLink(const EntityClass::impl* entity)
{
    return entity && entity->module ? entity->module->getLink() : nullptr;
}

// An error reply answers with the module's code.
aErr sOutcome(aErr received, const uei& record)
{
    // The reply is only examined when receiving worked. With the error flag in the index byte,
    // byteVal holds the module's code: a reply with aUEI_INDEX_ERROR set and byteVal 5 yields aErr
    // 5.
    if (received == aErrNone && (record.index & aUEI_INDEX_ERROR))
        return static_cast<aErr>(record.value.byteVal);
    return received;
}

// A stale stream value is still a value, so typed gets write their output for it as for aErrNone.
bool sValueTaken(aErr err)
{
    return err == aErrNone || err == aErrStreamStale;
}

// Zero-initialised, so module, command, option, index and value all start at 0 before the type is
// set.
uei sRecord(int32_t valueType)
{
    uei record = {};
    record.valueType = valueType;
    return record;
}

// Where each typed value travels in a record.
template <typename T>
struct sTyped;
// Maps each unsigned width to its UEI type tag and union member. The primary template has no
// definition, so any other T fails to compile.
template <>
struct sTyped<uint8_t> {
    static constexpr int32_t type = kUEIByte;
    static uint8_t& in(uei& record) { return record.value.byteVal; }
};
template <>
struct sTyped<uint16_t> {
    static constexpr int32_t type = kUEIShort;
    static uint16_t& in(uei& record) { return record.value.shortVal; }
};
template <>
struct sTyped<uint32_t> {
    static constexpr int32_t type = kUEIInt;
    static uint32_t& in(uei& record) { return record.value.intVal; }
};

// A record carrying value; a byte one is also how a get names its subindex.
template <typename T>
uei sValueRecord(T value)
{
    // The type is set first because sRecord zeroes the whole record, value included.
    uei record = sRecord(sTyped<T>::type);
    sTyped<T>::in(record) = value;
    return record;
}

// A get of request, taking the reply's value as T.
template <typename T>
aErr sGet(EntityClass& entity, uint8_t option, uei request, T* value)
{
    // A null output is rejected before any traffic.
    if (!value)
        return aErrParam;
    // request is a local copy: the cached value or the reply lands in it, not in anything of the
    // caller's.
    aErr err = entity.getUEI(option, &request);
    // On any other result *value keeps what the caller had.
    if (sValueTaken(err))
        *value = sTyped<T>::in(request);
    return err;
}

}  // namespace

// Uses nothrow, so a failed allocation leaves m_impl null instead of throwing. Every method checks
// for that and answers zero, null or aErrResource.
EntityClass::EntityClass() : m_impl(new (std::nothrow) impl) {}

EntityClass::~EntityClass()
{
    delete m_impl;
}

void EntityClass::init(Module* module, uint8_t command, uint8_t index)
{
    // Does nothing without a record. It may be called again to point the entity elsewhere.
    if (!m_impl)
        return;
    m_impl->module = module;
    m_impl->command = command;
    m_impl->index = index;
}

uint8_t EntityClass::getIndex() const
{
    return m_impl ? m_impl->index : 0;
}

Module* EntityClass::getModule() const
{
    return m_impl ? m_impl->module : nullptr;
}

uint8_t EntityClass::getCommand() const
{
    return m_impl ? m_impl->command : 0;
}

// ---------------------------------------------------------------------------
// The exchanges

aErr EntityClass::getUEI(uint8_t option, uei* record)
{
    Link* link = sLink(m_impl);
    // The link is checked before the record, so a missing link wins: aErrResource even for a null
    // record.
    if (!link)
        return aErrResource;
    if (!record)
        return aErrParam;
    const uint8_t module = m_impl->module->getModuleAddress();
    // Only a byte-typed record names a subindex; every other type asks for subindex 0. For
    // example, sValueRecord(uint8_t 3) asks for subindex 3.
    const uint8_t subindex = record->valueType == kUEIByte ? record->value.byteVal : 0;
    aErr err = link->getStreamValue(module, m_impl->command, option, m_impl->index, subindex, &record->value.intVal);
    // Any cache answer other than aErrNotFound is final, aErrStreamStale included, and nothing is
    // sent.
    if (err != aErrNotFound)
        return err;
    record->module = module;
    record->command = m_impl->command;
    // A request frame carries the GET flag on the option and the request flag on the index.
    record->option = static_cast<uint8_t>(option | aUEI_GET);
    record->index = static_cast<uint8_t>(m_impl->index | aUEI_INDEX_REQUEST);
    err = link->sendUEI(*record);
    if (err != aErrNone)
        return err;
    // Plain values before receiving, because receiveUEI matches the record's fields and not its
    // arguments.
    record->option = option;
    record->index = m_impl->index;
    return sOutcome(link->receiveUEI(module, m_impl->command, option, m_impl->index, record), *record);
}

// Shared by both setUEI forms. Sets never consult the stream cache. withSubindex picks the sendUEI
// overload that carries a subindex.
aErr EntityClass::_exchange(uei* record, uint8_t option, uint8_t replyOption, bool withSubindex, uint8_t subindex)
{
    Link* link = sLink(m_impl);
    if (!link)
        return aErrResource;
    if (!record)
        return aErrParam;
    const uint8_t module = m_impl->module->getModuleAddress();
    record->module = module;
    record->command = m_impl->command;
    record->option = option;
    record->index = static_cast<uint8_t>(m_impl->index | aUEI_INDEX_REQUEST);
    aErr err = withSubindex ? link->sendUEI(*record, subindex) : link->sendUEI(*record);
    if (err != aErrNone)
        return err;
    record->option = replyOption;
    record->index = m_impl->index;
    return sOutcome(link->receiveUEI(module, m_impl->command, replyOption, m_impl->index, record), *record);
}

aErr EntityClass::setUEI(uint8_t option, uei* record)
{
    // For option 7 this sends 7|aUEI_SET and awaits 7|aUEI_SET_REPLY.
    return _exchange(record, static_cast<uint8_t>(option | aUEI_SET), static_cast<uint8_t>(option | aUEI_SET_REPLY),
                     false, 0);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* record)
{
    return _exchange(record, static_cast<uint8_t>(option | aUEI_SET), static_cast<uint8_t>(option | aUEI_SET_REPLY),
                     true, subindex);
}

aErr EntityClass::callUEI(uint8_t option)
{
    // A void record: the set carries no value.
    uei record = sRecord(kUEIVoid);
    return setUEI(option, &record);
}

// ---------------------------------------------------------------------------
// Typed sets

aErr EntityClass::setUEI8(uint8_t option, uint8_t value)
{
    // T is deduced from the parameter, so uint8_t yields a kUEIByte record, uint16_t kUEIShort,
    // uint32_t kUEIInt.
    uei record = sValueRecord(value);
    return setUEI(option, &record);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value)
{
    uei record = sValueRecord(value);
    return setUEI(option, subindex, &record);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value)
{
    uei record = sValueRecord(value);
    return setUEI(option, &record);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value)
{
    uei record = sValueRecord(value);
    return setUEI(option, &record);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value)
{
    uei record = sValueRecord(value);
    return setUEI(option, subindex, &record);
}

// ---------------------------------------------------------------------------
// Typed gets

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value)
{
    // A void request makes getUEI ask for subindex 0.
    return sGet(*this, option, sRecord(kUEIVoid), value);
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value)
{
    return sGet(*this, option, sRecord(kUEIVoid), value);
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value)
{
    return sGet(*this, option, sRecord(kUEIVoid), value);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value)
{
    // The subindex travels as the request's byte value, which getUEI reads because the type is
    // kUEIByte. The reply is then read as T.
    return sGet(*this, option, sValueRecord(subindex), value);
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value)
{
    return sGet(*this, option, sValueRecord(subindex), value);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value)
{
    return sGet(*this, option, sValueRecord(subindex), value);
}

// ---------------------------------------------------------------------------
// Byte strings

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length)
{
    uei record = sRecord(kUEIBytes);
    // Only read: the record's pointer serves sending and receiving alike.
    record.value.bytes.data = const_cast<uint8_t*>(data);
    record.value.bytes.length = length;
    return setUEI(option, &record);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received)
{
    // Byte strings skip the stream cache and always go to the module.
    Link* link = sLink(m_impl);
    if (!link)
        return aErrResource;
    // *received is zeroed only after the arguments pass, so on aErrResource or aErrParam it is
    // left untouched.
    if (!buffer || !received || capacity == 0)
        return aErrParam;
    *received = 0;
    const uint8_t module = m_impl->module->getModuleAddress();
    // Frames left over from an earlier, broken-off transfer of this option
    // would otherwise be taken as this one's.
    link->dropMatchingUEIPackets(module, m_impl->command, option, m_impl->index);

    uei request = sRecord(kUEIVoid);
    request.module = module;
    request.command = m_impl->command;
    request.option = static_cast<uint8_t>(option | aUEI_GET);
    request.index = static_cast<uint8_t>(m_impl->index | aUEI_INDEX_REQUEST);
    aErr err = link->sendUEI(request);
    if (err != aErrNone)
        return err;

    // Given to receiveUEI and aUEI_BytesFilter for every frame. It holds the plain option and
    // index to match, the caller's buffer with its capacity in length, the expected frame
    // sequence, and the received counter.
    uei state = sRecord(kUEIBytes);
    state.module = module;
    state.command = m_impl->command;
    state.option = option;
    state.index = m_impl->index;
    state.value.bytes.data = buffer;
    state.value.bytes.sequence = 0;
    state.value.bytes.more = false;
    state.value.bytes.length = capacity;
    state.value.bytes.received = received;
    // Each pass awaits one frame. An error flag ends the transfer with the module's code, and a
    // frame without more ends it with success. Otherwise the expected sequence moves on by one.
    for (;;) {
        err = link->receiveUEI(module, m_impl->command, option, m_impl->index, &state, aUEI_BytesFilter);
        if (err != aErrNone)
            return err;
        if (state.index & aUEI_INDEX_ERROR)
            return static_cast<aErr>(state.value.byteVal);
        if (!state.value.bytes.more)
            return aErrNone;
        state.value.bytes.sequence++;
    }
}

aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unit)
{
    // For example, count 12 with unit 4 becomes 3. Count 10 with unit 4 gives aErrMemory and stays
    // 10. Unit 0 is rejected, so there is never a division by zero.
    if (!count || unit == 0)
        return aErrParam;
    if (*count % unit != 0)
        return aErrMemory;
    *count /= unit;
    return aErrNone;
}

// ---------------------------------------------------------------------------
// Raw commands, waiting and draining

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data)
{
    Link* link = sLink(m_impl);
    if (!link)
        return aErrResource;
    // Addressed to the owning module; the result is the link's.
    return link->sendPacket(m_impl->module->getModuleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data)
{
    Link* link = sLink(m_impl);
    if (!link)
        return aErrResource;
    return link->receivePacket(m_impl->module->getModuleAddress(), match, length, data);
}

// The third parameter is ignored. Nothing is sent and the cache is not asked: this only waits for
// a frame with the plain option and index. Unlike typed gets, *value is written on aErrNone only.
aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t)
{
    Link* link = sLink(m_impl);
    if (!link)
        return aErrResource;
    if (!value)
        return aErrParam;
    uei record = sRecord(kUEIVoid);
    record.module = m_impl->module->getModuleAddress();
    record.command = m_impl->command;
    record.option = option;
    record.index = m_impl->index;
    aErr err = sOutcome(link->receiveUEI(record.module, record.command, option, record.index, &record), record);
    if (err == aErrNone)
        *value = record.value.intVal;
    return err;
}

aErr EntityClass::drainUEI(uint8_t option)
{
    Link* link = sLink(m_impl);
    if (!link)
        return aErrResource;
    // The result is the link's.
    return link->dropMatchingUEIPackets(m_impl->module->getModuleAddress(), m_impl->command, option, m_impl->index);
}

// ---------------------------------------------------------------------------
// Stream subscriptions

aErr EntityClass::setStreamEnabled(bool enable)
{
    Link* link = sLink(m_impl);
    if (!link)
        return aErrResource;
    // aLINK_STREAM_ANY as option covers every option of this entity; no callback is stored.
    return link->enableStream(m_impl->module->getModuleAddress(), m_impl->command, aLINK_STREAM_ANY, m_impl->index,
                              enable);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, StreamCallback callback, void* reference)
{
    Link* link = sLink(m_impl);
    if (!link)
        return aErrResource;
    // The callback is moved into the link's table.
    return link->registerStreamCallback(m_impl->module->getModuleAddress(), m_impl->command, option, m_impl->index,
                                        enable, std::move(callback), reference);
}

aErr EntityClass::getStreamStatus(std::map<uint64_t, uint32_t>* status)
{
    Link* link = sLink(m_impl);
    if (!link)
        return aErrResource;
    // Any option and any subindex of this entity.
    return link->getStreamStatus(m_impl->module->getModuleAddress(), m_impl->command, aLINK_STREAM_ANY,
                                 m_impl->index, aLINK_STREAM_ANY, status);
}

}  // namespace Lumastrix
}  // namespace Veltrane
