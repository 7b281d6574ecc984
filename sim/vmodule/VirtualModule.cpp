/*
 * Runs the simulated module's life cycle and the plumbing its behaviours share. The constructor
 * copies the configured address, heartbeat period, version and build into the mutable state,
 * starts the live and saved system values from the same defaults, and fills the command table from
 * each behaviour's register function. Host links are owned in a map keyed by an increasing id; a
 * closing link reports through LinkClosed, which stops its heartbeat and defers the erase. Reply
 * passes each answer through the configured reply faults before sending, and the record helpers do
 * nothing when no frame record was given.
 */
#include "VirtualModule.h"

#include <cstdio>

#include "EventLoop.h"

namespace vmodule {

std::string Hex8(uint32_t value)
{
    char text[16];
    // Eight hex digits plus the terminator fit the 16-byte buffer for any 32-bit value.
    snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

std::string VersionText(uint32_t version)
{
    char text[32];
    // A top byte of 0x2F selects the dotted layout, so 0x2F021000 prints as "2.16.0" from the
    // bytes 0x02, 0x10 and 0x00; any other top byte prints the whole packed number.
    if (version >> 24 == 0x2F)
        snprintf(text, sizeof text, "%u.%u.%u", (version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF);
    else
        snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(version));
    return text;
}

std::string Hex2(uint32_t value)
{
    char text[16];
    // Only the low byte is printed, so 0x1A3 gives "A3".
    snprintf(text, sizeof text, "%02X", static_cast<unsigned>(value & 0xFF));
    return text;
}

VirtualModule::VirtualModule(EventLoop& loop, ModuleConfig config, std::shared_ptr<FrameRecord> record)
    : loop_(loop), config_(std::move(config)), record_(std::move(record))
{
    state_.address = config_.address;
    state_.heartbeatMs = config_.heartbeatMs;
    state_.version = config_.version;
    state_.build = config_.build;
    // Live and saved values start out equal, so a reset before any save goes back to the
    // configured defaults.
    state_.system = state_.saved = SystemEntity_Defaults(config_);
    SystemEntity_Register(commands_);
    I2CBus_Register(commands_);
    Echo_Register(commands_);
    Capabilities_Register(commands_);
    Upgrade_Register(commands_);
    Streaming_Register(commands_);
    StoreSlots_Register(commands_);
    FactoryData_Register(commands_);
    // CommandTable::Set overwrites, so if two behaviours register the same command byte, the later
    // registration in this list wins.
    RecoveryLoader_Register(*this, commands_);
}

void VirtualModule::AddChild(VirtualModule& child)
{
    // Only a pointer is kept; the child is not owned here and must stay alive while this module
    // can look it up.
    children_.push_back(&child);
}

VirtualModule* VirtualModule::ChildAt(uint8_t address)
{
    // The first present child with the address wins; a restarting child is marked absent and is
    // skipped, so a lookup during its restart gives nullptr.
    for (VirtualModule* child : children_)
        if (child->State().address == address && !child->State().absent)
            return child;
    return nullptr;
}

VirtualModule::~VirtualModule()
{
    // Its service and device went first (main); only the timer is left.
    if (restartTimer_)
        loop_.Cancel(restartTimer_);
    Streaming_Stop(*this);
    CloseLinks("module stopped");
    Upgrade_DumpFlash(*this);
    Note("stopped heartbeats sent " + std::to_string(heartbeats_.sent) + " ok " + std::to_string(heartbeats_.ok) +
         " wrong " + std::to_string(heartbeats_.wrong) + " missed " + std::to_string(heartbeats_.missed));
}

HostLink& VirtualModule::AddLink(int fd, const std::string& kind, const std::string& peer)
{
    // Ids start at 1 and only grow, so a closed link's id is never reused, and a delayed lookup by
    // id cannot land on a newer link.
    int id = nextLink_++;
    auto link = std::make_unique<HostLink>(*this, loop_, id, fd, kind, peer);
    HostLink& added = *link;
    links_[id] = std::move(link);
    Note("link " + std::to_string(id) + " " + kind + " open " + peer);
    // Heartbeats to the host start as soon as the link is added, before any frame has arrived.
    Heartbeat_Start(*this, added);
    return added;
}

HostLink* VirtualModule::FindLink(int id)
{
    auto it = links_.find(id);
    // A link that has closed but has not been erased yet counts as gone.
    return it == links_.end() || !it->second->IsOpen() ? nullptr : it->second.get();
}

void VirtualModule::ForEachLink(const std::function<void(HostLink&)>& visit)
{
    for (auto& [id, link] : links_)
        if (link->IsOpen())
            visit(*link);
}

void VirtualModule::CloseLinks(const std::string& why)
{
    for (auto& [id, link] : links_)
        if (link->IsOpen())
            link->Close(why);
}

void VirtualModule::LinkClosed(HostLink& link)
{
    Heartbeat_Stop(*this, link);
    // The link's own callback may be on the stack: free it afterwards.
    int id = link.Id();
    // Capturing the id rather than the reference means the deferred erase only touches the map,
    // and does nothing if the id is already gone.
    loop_.Defer([this, id] { links_.erase(id); });
}

// The reply fault for this request: the first switch of the name for its
// command byte whose SUB, the argument at subAt where given, is its byte 1.
const FaultSwitch* VirtualModule::ReplyFault(const std::string& name, const Frame& request, size_t subAt) const
{
    // For example, a fault with args {0x03, 0x05} and subAt 1 matches only requests starting 03
    // 05; a fault with just {0x03} matches every command-3 request; a one-byte request can match
    // only faults with no SUB.
    for (const FaultSwitch* fault : config_.faults.FindAll(name))
        if (fault->args[0] == request.data[0] &&
            (fault->args.size() <= subAt || (request.length > 1 && fault->args[subAt] == request.data[1])))
            return fault;
    return nullptr;
}

void VirtualModule::Reply(HostLink& link, const Frame& request, const Frame& reply)
{
    // An empty request has no command byte to match faults against, so the reply goes out
    // unchanged.
    if (request.length == 0) {
        link.Send(reply);
        return;
    }
    uint8_t command = request.data[0];
    if (ReplyFault("drop-reply", request, 1)) {
        Note("reply dropped (fault drop-reply)");
        return;
    }
    Frame sent = reply;
    // wrong-length keeps its new length in args[1], so its SUB sits at args[2], unlike drop-reply,
    // whose SUB is at args[1].
    if (const FaultSwitch* wrong = ReplyFault("wrong-length", request, 2)) {
        // A 4-byte reply with args {cmd, 8} goes out as 8 bytes with bytes 4 to 7 zeroed; a
        // smaller length just cuts the reply, since the loop does not run.
        sent.length = static_cast<uint8_t>(wrong->args[1]);
        for (size_t i = reply.length; i < sent.length; ++i)
            sent.data[i] = 0;
        Note("reply length " + std::to_string(reply.length) + " made " + std::to_string(sent.length) +
             " (fault wrong-length)");
    }
    // late-reply matches on the command byte and takes its delay in milliseconds from args[1]; the
    // held copy already includes any wrong-length change.
    if (const FaultSwitch* late = config_.faults.Find("late-reply", {command})) {
        // The link may be gone by then: look it up again through its owner.
        VirtualModule* owner = &link.Owner();
        int id = link.Id();
        Note("reply held " + std::to_string(late->args[1]) + " ms (fault late-reply)");
        loop_.After(std::chrono::milliseconds(late->args[1]), [owner, id, sent] {
            // If the link closed while the reply was held, FindLink returns nullptr and the reply
            // is discarded.
            if (HostLink* still = owner->FindLink(id))
                still->Send(sent);
        });
        return;
    }
    link.Send(sent);
}

void VirtualModule::RecordReceived(const Frame& frame)
{
    if (record_)
        record_->Received(frame);
}

void VirtualModule::RecordSent(const Frame& frame)
{
    if (record_)
        record_->Sent(frame);
}

void VirtualModule::Note(const std::string& text)
{
    // Each event is tagged with the configured serial, so records from several modules can be told
    // apart.
    if (record_)
        record_->Event(config_.serial, text);
}

}  // namespace vmodule
