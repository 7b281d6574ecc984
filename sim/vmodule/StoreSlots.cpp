// Store slots (command 4); the protocol is described in StoreSlots.h.
//   4, 1, store, slot        -> 4, 1, store, slot, capacity (2 bytes, big-endian)
//   4, 2, store, slot        -> 4, 2, store, slot, size (2 bytes)
//   4, 3|4, store, slot      -> 4, 3|4, store, slot, handle
//   4, 6, handle             -> 4, 6, handle, 1..25 bytes
//   4, 7, handle, 1..25 bytes -> 4, 7, handle, sum
//   4, 8, handle             -> 4, 8, handle, 0

#include "StoreSlots.h"

#include <algorithm>
#include <cstdlib>

#include "VirtualModule.h"
#include "aError.h"

namespace vmodule {

namespace {

// Command 4 is registered for these handlers, and kChunk caps both a read reply and a write
// request at 25 data bytes.
constexpr uint8_t kSlotCommand = 4;
enum Sub : uint8_t { kCapacity = 1, kSize = 2, kOpenRead = 3, kOpenWrite = 4, kRead = 6, kWrite = 7, kClose = 8 };
constexpr uint8_t kErrorFlag = 0x80;
constexpr size_t kChunk = 25;
// Sub-commands 6 to 8 carry only the handle after the command and sub-command, so a write's data
// starts at this offset.
constexpr size_t kHeader = 3;   // command, sub-command, handle

// The single store a module has when its configuration lists none.
const StoreConfig kDefaultStore;

// The store's configuration, or null for a store or slot the module lacks.
const StoreConfig* FindSlot(const VirtualModule& module, uint8_t store, uint8_t slot)
{
    // A configured store list replaces the default store entirely. With an empty list, store 0
    // slot 3 is found because the default store has four slots, while slot 4 returns null. If two
    // entries share a store number, the loop keeps the last one.
    const auto& stores = module.Config().stores;
    const StoreConfig* found = nullptr;
    if (stores.empty())
        found = store == kDefaultStore.store ? &kDefaultStore : nullptr;
    for (const auto& s : stores)
        if (s.store == store)
            found = &s;
    return found && slot < found->slots ? found : nullptr;
}

// An open handle, or null.
SlotState::Handle* FindHandle(VirtualModule& module, uint8_t handle)
{
    auto& handles = module.State().slots.handles;
    return handle < handles.size() && handles[handle].open ? &handles[handle] : nullptr;
}

// A free handle; handles whose link is gone are free again.
int FreeHandle(VirtualModule& module)
{
    // Reclaims handles whose opening module no longer has that link id before it searches. This
    // way a host that disconnected without closing does not hold a handle forever.
    auto& handles = module.State().slots.handles;
    for (auto& h : handles)
        if (h.open && !h.via->FindLink(h.link))
            h = SlotState::Handle();
    for (size_t i = 0; i < handles.size(); i++)
        if (!handles[i].open)
            return static_cast<int>(i);
    // All kSlotHandles handles are open on live links.
    return -1;
}

uint8_t Sum(const uint8_t* bytes, size_t count)
{
    // The sum wraps at 8 bits, so bytes 0x80 and 0x90 give 0x10.
    uint8_t sum = 0;
    for (size_t i = 0; i < count; i++)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

// Echoes the first `echoed` request bytes, then the rest.
void Answer(VirtualModule& module, HostLink& link, const Frame& request, size_t echoed, bool error,
            const std::string& rest)
{
    // The reply echoes the request's first bytes. On error, the flag goes on the echoed
    // sub-command byte, so an error on sub-command 7 comes back as 0x87.
    Frame reply = Frame::Make(request.address, {});
    for (size_t i = 0; i < echoed; i++)
        reply.Append(request.data[i]);
    if (error)
        reply.data[1] |= kErrorFlag;
    for (char c : rest)
        reply.Append(static_cast<uint8_t>(c));
    module.Reply(link, request, reply);
}

// Notes the refusal and then answers with the single aErr code byte after the echoed bytes.
void Fail(VirtualModule& module, HostLink& link, const Frame& request, size_t echoed, aErr code,
          const std::string& why)
{
    module.Note("store slot request " + Hex2(request.data[1]) + " refused " + std::to_string(code) + ": " + why);
    Answer(module, link, request, echoed, true, std::string(1, static_cast<char>(code)));
}

// This is two bytes, most significant first: 4096 becomes 0x10, 0x00.
std::string BE16(size_t value)
{
    return {static_cast<char>(value >> 8), static_cast<char>(value)};
}

// Sub-commands 1 to 4: store and slot.
void HandleSlot(VirtualModule& module, HostLink& link, const Frame& request)
{
    const size_t echoed = 4;
    uint8_t sub = request.data[1], store = request.data[2], slot = request.data[3];
    const StoreConfig* config = FindSlot(module, store, slot);
    if (!config)
        return Fail(module, link, request, echoed, aErrNotFound, "no such store or slot");
    // operator[] creates an empty entry for a slot that was never written, so its size reads as 0.
    std::string& content = module.State().slots.contents[{store, slot}];
    if (sub == kCapacity)
        return Answer(module, link, request, echoed, false, BE16(config->capacity));
    if (sub == kSize)
        return Answer(module, link, request, echoed, false, BE16(content.size()));
    auto& handles = module.State().slots.handles;
    // A slot can have one open handle at a time, whatever its mode. A second open for reading is
    // refused just as one for writing would be.
    if (std::any_of(handles.begin(), handles.end(),
                    [&](const SlotState::Handle& h) { return h.open && h.store == store && h.slot == slot; }))
        return Fail(module, link, request, echoed, aErrBusy, "slot open already");
    int free = FreeHandle(module);
    if (free < 0)
        return Fail(module, link, request, echoed, aErrResource, "no free handle");
    SlotState::Handle& h = handles[static_cast<size_t>(free)];
    h = SlotState::Handle();
    h.open = true;
    h.writing = sub == kOpenWrite;
    h.store = store;
    h.slot = slot;
    h.via = &link.Owner();
    h.link = link.Id();
    // Opening for writing empties the slot at once, before any chunk arrives.
    if (h.writing)
        content.clear();
    module.Note("store " + std::to_string(store) + " slot " + std::to_string(slot) + " open for " +
                (h.writing ? "writing" : "reading") + " handle " + std::to_string(free));
    Answer(module, link, request, echoed, false, std::string(1, static_cast<char>(free)));
}

// Sub-commands 6 to 8: a handle.
void HandleTransfer(VirtualModule& module, HostLink& link, const Frame& request)
{
    const size_t echoed = kHeader;
    uint8_t sub = request.data[1];
    SlotState::Handle* h = FindHandle(module, request.data[2]);
    if (!h)
        return Fail(module, link, request, echoed, aErrParam, "no such handle");
    std::string& content = module.State().slots.contents[{h->store, h->slot}];
    // Closing works in either mode and needs no data. The handle becomes free by being reset to
    // its defaults.
    if (sub == kClose) {
        module.Note("store " + std::to_string(h->store) + " slot " + std::to_string(h->slot) + " closed with " +
                    std::to_string(content.size()) + " bytes");
        *h = SlotState::Handle();
        return Answer(module, link, request, echoed, false, std::string(1, '\0'));
    }
    // A read on a handle opened for writing, or a write on one opened for reading, is refused with
    // aErrMode.
    if (h->writing != (sub == kWrite))
        return Fail(module, link, request, echoed, aErrMode, h->writing ? "open for writing" : "open for reading");
    if (sub == kRead) {
        // An empty slot fails with aErrEOF on its first read. A 60-byte slot answers 25, 25 and
        // then 10 bytes before aErrEOF.
        if (h->position >= content.size())
            return Fail(module, link, request, echoed, aErrEOF, "at the end");
        std::string chunk = content.substr(h->position, kChunk);
        h->position += chunk.size();
        return Answer(module, link, request, echoed, false, chunk);
    }
    // Every byte after the three header bytes is data. A bare header gets aErrShortCommand, and
    // more than 25 data bytes get aErrSize.
    size_t count = request.length - kHeader;
    if (count == 0 || count > kChunk)
        return Fail(module, link, request, echoed, count == 0 ? aErrShortCommand : aErrSize, "chunk size");
    const StoreConfig* config = FindSlot(module, h->store, h->slot);
    // A chunk that would overflow is refused whole, so none of its bytes are appended.
    if (content.size() + count > config->capacity)
        return Fail(module, link, request, echoed, aErrOverrun, "slot full");
    content.append(reinterpret_cast<const char*>(&request.data[kHeader]), count);
    uint8_t sum = Sum(&request.data[kHeader], count);
    // The fault is checked with the chunk's 1-based number since the open. When it triggers, the
    // reply carries the sum plus one while the stored bytes stay correct.
    if (module.Fault("slot-wrong-sum", {++h->chunks})) {
        module.Note("chunk " + std::to_string(h->chunks) + " sum " + Hex2(sum + 1) + " for " + Hex2(sum) +
                    " (fault slot-wrong-sum)");
        sum = static_cast<uint8_t>(sum + 1);
    }
    Answer(module, link, request, echoed, false, std::string(1, static_cast<char>(sum)));
}

void HandleStoreSlots(VirtualModule& module, HostLink& link, const Frame& request)
{
    // Sub-commands 1 to 4 need at least four bytes (store and slot) and 6 to 8 need three.
    // Anything else, including sub-command 5, gets no reply at all.
    uint8_t sub = request.length >= 2 ? request.data[1] : 0;
    bool named = sub >= kCapacity && sub <= kOpenWrite;
    bool handled = sub >= kRead && sub <= kClose;
    if ((!named && !handled) || request.length < (named ? 4 : kHeader)) {
        module.Note("store slot request " + Hex2(sub) + " of length " + std::to_string(request.length) +
                    " unanswered");
        return;
    }
    (named ? HandleSlot : HandleTransfer)(module, link, request);
}

}  // namespace

void StoreSlots_Register(CommandTable& table)
{
    table.Set(kSlotCommand, HandleStoreSlots);
}

bool StoreSlots_ParseStore(const std::string& text, StoreConfig& store, std::string& error)
{
    // The message is set before parsing so that every early false return leaves it in place. It is
    // cleared only on success.
    error = "expected STORE:SLOTS,CAPACITY (store 0..255, 1..255 slots of 1..65535 bytes)";
    size_t colon = text.find(':');
    // The comma is searched for from the colon on, so "0:4,4096" splits into "0", "4" and "4096".
    size_t comma = text.find(',', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || comma == std::string::npos)
        return false;
    const std::string parts[] = {text.substr(0, colon), text.substr(colon + 1, comma - colon - 1),
                                 text.substr(comma + 1)};
    unsigned long values[3];
    const unsigned long low[] = {0, 1, 1}, high[] = {255, 255, 65535};
    for (int i = 0; i < 3; i++) {
        char* end = nullptr;
        // strtoul would accept a leading sign and wrap "-1" to a huge value, so signs are refused
        // first.
        if (parts[i].empty() || parts[i][0] == '-' || parts[i][0] == '+')
            return false;
        // Base 0 accepts hex and octal prefixes: "0x10" gives 16 and "010" gives 8. Trailing
        // characters or an out-of-range value fail.
        values[i] = strtoul(parts[i].c_str(), &end, 0);
        if (*end || values[i] < low[i] || values[i] > high[i])
            return false;
    }
    store.store = static_cast<uint8_t>(values[0]);
    store.slots = static_cast<uint16_t>(values[1]);
    store.capacity = static_cast<uint16_t>(values[2]);
    error.clear();
    return true;
}

}  // namespace vmodule
