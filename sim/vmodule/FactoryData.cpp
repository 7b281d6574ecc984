// Factory data (command 94); the protocol is described in FactoryData.h.
//   94, sel|0x40 (first) or sel           -> 94, sel, up to 26 bytes
//   94, sel|0x50 (first) or sel|0x10, bytes -> 94, sel
//   94, 0x20, count (2 bytes)             -> 94, 0

#include "FactoryData.h"

#include <algorithm>

#include "VirtualModule.h"
#include "aError.h"

namespace vmodule {

namespace {

constexpr uint8_t kFactoryCommand = 94;
constexpr uint8_t kSelectorMask = 0x0F;
constexpr uint8_t kFirst = 0x40;
constexpr uint8_t kWrite = 0x10;
constexpr uint8_t kEnd = 0x20;
constexpr uint8_t kErrorFlag = 0x80;
constexpr size_t kHeader = 2;
// Every reply starts with the command and selector bytes, so a read chunk holds at most kMaxData
// minus 2 bytes.
constexpr size_t kChunk = kMaxData - kHeader;

void Answer(VirtualModule& module, HostLink& link, const Frame& request, uint8_t selector, const std::string& bytes)
{
    // The reply goes back to the request's address.
    Frame reply = Frame::Make(request.address, {kFactoryCommand, selector});
    for (char c : bytes)
        reply.Append(static_cast<uint8_t>(c));
    module.Reply(link, request, reply);
}

void Fail(VirtualModule& module, HostLink& link, const Frame& request, uint8_t selector, aErr code,
          const std::string& why)
{
    module.Note("factory data request " + Hex2(request.data[1]) + " refused " + std::to_string(code) + ": " + why);
    // A refusal sets the error flag on the selector and carries the aErr code as its single
    // payload byte.
    Answer(module, link, request, static_cast<uint8_t>(selector | kErrorFlag), std::string(1, static_cast<char>(code)));
}

void End(VirtualModule& module, HostLink& link, const Frame& request)
{
    // The link's transfer is removed before any check, so an end always closes it, even when the
    // end is refused.
    FactoryState& state = module.State().factory;
    FactoryState::Transfer transfer = state.transfers[link.Id()];
    state.transfers.erase(link.Id());
    if (request.length != 4)
        return Fail(module, link, request, 0, aErrShortCommand, "end without a count");
    // The count is big-endian: the bytes 0x01 and 0x2C give 300.
    size_t count = size_t{request.data[2]} << 8 | request.data[3];
    if (!transfer.active) {
        // An empty write sends nothing but its end.
        if (count != 0)
            return Fail(module, link, request, 0, aErrParam, "no transfer to end");
        return Answer(module, link, request, 0, "");
    }
    // A write is checked against the bytes received, and a read against the bytes sent so far.
    size_t moved = transfer.writing ? transfer.pending.size() : transfer.position;
    if (count != moved)
        return Fail(module, link, request, 0, aErrIO,
                    "count " + std::to_string(count) + " for " + std::to_string(moved) + " bytes");
    // The block is replaced only when the counts agree; a refused write leaves the old block as it
    // was.
    if (transfer.writing)
        state.blocks[transfer.selector] = transfer.pending;
    module.Note("factory data " + std::to_string(transfer.selector) + (transfer.writing ? " written " : " read ") +
                std::to_string(count) + " bytes");
    Answer(module, link, request, 0, "");
}

void HandleFactoryData(VirtualModule& module, HostLink& link, const Frame& request)
{
    if (request.length < kHeader) {
        module.Note("factory data request of length " + std::to_string(request.length) + " unanswered");
        return;
    }
    uint8_t flags = request.data[1] & ~kSelectorMask;
    uint8_t selector = request.data[1] & kSelectorMask;
    // The whole byte is compared before the flags, so 0x21 is refused as unknown flags rather than
    // taken as an end.
    if (request.data[1] == kEnd)
        return End(module, link, request);
    if (flags & ~(kFirst | kWrite))
        return Fail(module, link, request, selector, aErrParam, "unknown flags");
    FactoryState& state = module.State().factory;
    // Transfers are kept per link, so transfers on two links do not mix.
    FactoryState::Transfer& transfer = state.transfers[link.Id()];
    bool writing = flags & kWrite;
    if (flags & kFirst) {
        transfer = FactoryState::Transfer();
        transfer.active = true;
        transfer.writing = writing;
        transfer.selector = selector;
    } else if (!transfer.active || transfer.writing != writing || transfer.selector != selector) {
        transfer = FactoryState::Transfer();
        return Fail(module, link, request, selector, aErrPacket, "frame out of turn");
    }
    if (!writing) {
        // The position is clamped to the block's size, so reading past the end returns empty
        // chunks.
        std::string chunk = state.blocks[selector].substr(std::min(transfer.position, state.blocks[selector].size()),
                                                          kChunk);
        transfer.position += chunk.size();
        return Answer(module, link, request, selector, chunk);
    }
    size_t count = request.length - kHeader;
    // The whole pending block is limited to kMaxFactoryData, and an overrun discards everything
    // received so far.
    if (transfer.pending.size() + count > kMaxFactoryData) {
        transfer = FactoryState::Transfer();
        return Fail(module, link, request, selector, aErrOverrun, "block too large");
    }
    transfer.pending.append(reinterpret_cast<const char*>(&request.data[kHeader]), count);
    Answer(module, link, request, selector, "");
}

}  // namespace

void FactoryData_Register(CommandTable& table)
{
    table.Set(kFactoryCommand, HandleFactoryData);
}

}  // namespace vmodule
