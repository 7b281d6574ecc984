// A recovery loader: what a processor's boot ROM starts from RAM when its
// firmware no longer runs. It is a module in its loader from the start (it
// takes firmware with the upgrade command), reports the processor's
// fingerprint in system option 39 (subindex i is the i-th 32-bit word of
// the 128-bit identifier, counting from the least significant), and a reset
// sends the processor back to its boot ROM: the program ends once the reset
// is answered, and the boot ROM stand-in that started it answers again.

#include "EventLoop.h"
#include "VirtualModule.h"

namespace vmodule {

namespace {

constexpr uint8_t kSystemCommand = 3;
constexpr uint8_t kFingerprintOption = 39;
constexpr uint8_t kResetOption = 11;
constexpr size_t kFingerprintWords = 4;

void AnswerFingerprint(VirtualModule& module, HostLink& link, const Frame& request)
{
    const auto& words = *module.Config().recoveryLoader;
    uint8_t index = request.data[2] & 0x1F;
    uint8_t subindex = request.data[3];
    Frame reply = Frame::Make(request.address, {kSystemCommand, kFingerprintOption, index});
    if (index != 0 || subindex >= kFingerprintWords) {
        reply.data[2] = static_cast<uint8_t>(index | kUeiError);
        reply.Append(aErrIndexRange);
    } else {
        StoreBE32(reply, words[kFingerprintWords - 1 - subindex]);
    }
    module.Reply(link, request, reply);
}

}  // namespace

void RecoveryLoader_Register(VirtualModule& module, CommandTable& table)
{
    if (!module.Config().recoveryLoader)
        return;
    module.State().upgrade.stage = Stage::Loader;
    CommandHandler system = *table.Find(kSystemCommand);
    table.Set(kSystemCommand, [system](VirtualModule& m, HostLink& link, const Frame& request) {
        uint8_t flags = request.length >= 3 ? request.data[1] & 0xC0 : 0;
        uint8_t option = request.length >= 3 ? request.data[1] & 0x3F : 0;
        if (flags == kUeiGet && option == kFingerprintOption && request.length == 4) {
            AnswerFingerprint(m, link, request);
            return;
        }
        system(m, link, request);
        if (flags == kUeiSet && option == kResetOption && request.length == 3) {
            m.Note("reset: the processor goes back to its boot ROM");
            m.Loop().Defer([&m] { m.Loop().Stop(); });
        }
    });
}

}  // namespace vmodule
