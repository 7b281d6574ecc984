// Streams (command 93 and the samples themselves); the protocol is described
// in Streaming.h. Requests and replies are UEI frames like the system
// entity's: set option | 0x80 answered option | 0xC0, get option | 0x40
// answered with the bare option, index | 0x20 from the host, 0x80 in the
// reply's index byte and an aErr code on error.

#include "Streaming.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "EventLoop.h"
#include "VirtualModule.h"
#include "aError.h"

namespace vmodule {

namespace {

constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kEnableOption = 1;
constexpr uint8_t kDisableOption = 2;
// A command, option or index byte of 0xFF in a subscription key matches any value.
constexpr uint8_t kAny = 0xFF;
// A source at full pace makes this many samples per turn of the event loop,
// and pauses while a link has this much waiting to be written.
constexpr int kBurst = 64;
// These limits apply only to full-pace sources, whose periodMs is 0.
constexpr size_t kBacklogLimit = 64 * 1024;
constexpr std::chrono::milliseconds kBackedUpPause{1};

struct KindName {
    const char* name;
    StreamKind kind;
    // The width is 0 for byte strings, whose length comes from the source's size instead.
    uint8_t width;        // value bytes of a single sample
    uint32_t sizeDefault;
};

const KindName kKinds[] = {
    {"byte", StreamKind::Byte, 1, 0},           {"short", StreamKind::Short, 2, 0},
    {"int", StreamKind::Int, 4, 0},             {"bytes", StreamKind::Bytes, 0, 50},
    {"sub-byte", StreamKind::SubByte, 1, 2},    {"sub-short", StreamKind::SubShort, 2, 2},
    {"sub-int", StreamKind::SubInt, 4, 2},
};

const KindName& Kind(StreamKind kind)
{
    // The table follows the StreamKind order and starts at kind 1.
    return kKinds[static_cast<int>(kind) - 1];
}

bool IsSubindexed(StreamKind kind)
{
    // The sub-kinds come last in StreamKind, so each kind from SubByte on carries a subindex byte.
    return kind >= StreamKind::SubByte;
}

bool ElementMatches(uint32_t key, int shift, uint8_t value)
{
    // The key packs the module address in bits 24 to 31, then the command, option and index. For a
    // module at address 2, key 0x02FF0103 matches every command's option 1, index 3.
    uint8_t wanted = static_cast<uint8_t>(key >> shift);
    return wanted == kAny || wanted == value;
}

bool Matches(uint32_t key, const StreamSourceConfig& source)
{
    return ElementMatches(key, 16, source.command) && ElementMatches(key, 8, source.option) &&
           ElementMatches(key, 0, source.index);
}

uint64_t NowMicros()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// The frames of sample n of a source.
std::vector<Frame> Sample(uint8_t address, const StreamSourceConfig& source, uint32_t n)
{
    std::vector<Frame> frames;
    // Samples are marked by the stream flag on the index byte.
    const uint8_t index = static_cast<uint8_t>(source.index | kUeiStream);
    if (source.kind == StreamKind::Bytes) {
        uint8_t sequence = 0;
        for (uint32_t offset = 0; offset < source.size; offset += kUeiChunk, sequence++) {
            Frame frame = Frame::Make(address, {source.command, source.option, index});
            // Sample n of a byte string is split into chunk-sized frames, each ending in a trailer
            // byte. The trailer holds the frame's sequence number, plus kUeiMore on every frame
            // but the last. The payload bytes count up from n.
            uint32_t count = std::min<uint32_t>(kUeiChunk, source.size - offset);
            for (uint32_t i = 0; i < count; i++)
                frame.Append(static_cast<uint8_t>(n + offset + i));
            frame.Append(static_cast<uint8_t>(sequence | (offset + count < source.size ? kUeiMore : 0)));
            frames.push_back(frame);
        }
        return frames;
    }
    Frame frame = Frame::Make(address, {source.command, source.option, index, static_cast<uint8_t>(source.kind)});
    if (IsSubindexed(source.kind))
        frame.Append(static_cast<uint8_t>((n - 1) % source.size));
    uint64_t stamp = NowMicros();
    // A 64-bit microsecond timestamp is sent as two big-endian words, high word first.
    StoreBE32(frame, static_cast<uint32_t>(stamp >> 32));
    StoreBE32(frame, static_cast<uint32_t>(stamp));
    // The value is the low width bytes of n, most significant first: a short sample with n =
    // 0x1234 carries 0x12, 0x34.
    for (int shift = 8 * (Kind(source.kind).width - 1); shift >= 0; shift -= 8)
        frame.Append(static_cast<uint8_t>(n >> shift));
    frame.Append(0);
    frames.push_back(frame);
    return frames;
}

void Arm(VirtualModule& module, size_t source, std::chrono::milliseconds delay);

// Sends the source's next samples (one, or a burst at full pace) and arms the next turn.
void Emit(VirtualModule& module, size_t source)
{
    const StreamSourceConfig& config = module.Config().streams[source];
    StreamState& state = module.State().streams;
    StreamState::Run& run = state.runs[source];
    run.timer = 0;
    // A paced source sends one sample per timer. A full-pace source sends up to kBurst, stopping
    // early once any link's backlog reaches the limit.
    int burst = config.periodMs == 0 ? kBurst : 1;
    bool linkOpen = false;
    bool backedUp = false;
    for (int i = 0; i < burst && !backedUp && (config.samples == 0 || run.sent < config.samples); i++) {
        std::vector<Frame> frames = Sample(module.State().address, config, ++run.sent);
        // Samples go to every link of the module that last enabled a subscription, not only the
        // link that asked.
        state.via->ForEachLink([&](HostLink& link) {
            for (const Frame& frame : frames)
                link.Send(frame);
            linkOpen = true;
            backedUp = backedUp || link.Backlog() >= kBacklogLimit;
        });
    }
    // A samples count of 0 means unlimited. Once the count is reached, no timer is armed, and
    // run.wanted stays true, so the source is not restarted until its subscription changes.
    if (config.samples != 0 && run.sent >= config.samples) {
        module.Note("stream " + std::to_string(source) + " done after " + std::to_string(run.sent) + " samples");
        return;
    }
    if (config.periodMs != 0)
        Arm(module, source, std::chrono::milliseconds(config.periodMs));
    else
        Arm(module, source, backedUp || !linkOpen ? kBackedUpPause : std::chrono::milliseconds(0));
}

void Arm(VirtualModule& module, size_t source, std::chrono::milliseconds delay)
{
    module.State().streams.runs[source].timer =
        module.Loop().After(delay, [&module, source] { Emit(module, source); });
}

void StopRun(VirtualModule& module, StreamState::Run& run)
{
    if (run.timer)
        module.Loop().Cancel(run.timer);
    // Resetting the run also clears its sent count, so a restarted source begins again at sample
    // 1.
    run = StreamState::Run();
}

// Starts the sources a subscription now matches and stops the others.
void Update(VirtualModule& module)
{
    const auto& sources = module.Config().streams;
    StreamState& state = module.State().streams;
    state.runs.resize(sources.size());
    for (size_t i = 0; i < sources.size(); i++) {
        bool wanted = std::any_of(state.subscriptions.begin(), state.subscriptions.end(),
                                  [&](uint32_t key) { return Matches(key, sources[i]); });
        StreamState::Run& run = state.runs[i];
        // Only sources whose wanted state changes are touched. Adding a second key that matches a
        // running source does not restart it.
        if (wanted == run.wanted)
            continue;
        StopRun(module, run);
        run.wanted = wanted;
        if (wanted)
            Arm(module, i, std::chrono::milliseconds(0));   // the first sample at once
    }
}

void Reply(VirtualModule& module, HostLink& link, const Frame& request, uint8_t option, uint8_t index,
           std::initializer_list<uint8_t> value)
{
    Frame reply = Frame::Make(request.address, {kStreamCommand, option, index});
    for (uint8_t b : value)
        reply.Append(b);
    module.Reply(link, request, reply);
}

void ReplyError(VirtualModule& module, HostLink& link, const Frame& request, uint8_t option, aErr code)
{
    Reply(module, link, request, option, static_cast<uint8_t>((request.data[2] & 0x1F) | kUeiError),
          {static_cast<uint8_t>(code)});
}

aErr Subscribe(VirtualModule& module, HostLink& link, bool enable, uint32_t key)
{
    // The key's top byte must be this module's own address.
    if (key >> 24 != module.State().address)
        return aErrParam;
    const auto& sources = module.Config().streams;
    StreamState& state = module.State().streams;
    auto known = std::find(state.subscriptions.begin(), state.subscriptions.end(), key);
    if (enable) {
        // Enabling needs at least one configured source to match. A key already subscribed is not
        // added twice, and disabling an unknown key still succeeds.
        if (std::none_of(sources.begin(), sources.end(), [key](const auto& s) { return Matches(key, s); }))
            return aErrNotFound;
        if (known == state.subscriptions.end())
            state.subscriptions.push_back(key);
        state.via = &link.Owner();
    } else if (known != state.subscriptions.end()) {
        state.subscriptions.erase(known);
    }
    module.Note(std::string("stream ") + (enable ? "on " : "off ") + Hex8(key));
    Update(module);
    return aErrNone;
}

void HandleStream(VirtualModule& module, HostLink& link, const Frame& request)
{
    UeiRequest uei;
    if (const char* why = ParseUeiRequest(request, uei)) {
        module.Note(std::string("stream request ") + why + ", ignored");
        return;
    }
    const bool get = uei.get;
    const uint8_t option = uei.option, replyOption = uei.replyOption;
    // Only index 0 is served. A get must be exactly command, option and index, and it answers
    // whether any subscription is active.
    if (uei.index != 0)
        return ReplyError(module, link, request, replyOption, aErrIndexRange);
    if (get) {
        if (option != kEnableOption || request.length != 3)
            return ReplyError(module, link, request, replyOption, option != kEnableOption ? aErrInvalidOption
                                                                                          : aErrIndexRange);
        bool streaming = !module.State().streams.subscriptions.empty();
        return Reply(module, link, request, option, 0, {static_cast<uint8_t>(streaming ? 1 : 0)});
    }
    if (option != kEnableOption && option != kDisableOption)
        return ReplyError(module, link, request, replyOption, aErrInvalidOption);
    // A set is the three UEI bytes plus a big-endian 32-bit key, seven bytes in all.
    if (request.length != 7)
        return ReplyError(module, link, request, replyOption, request.length < 7 ? aErrShortCommand : aErrSize);
    aErr result = Subscribe(module, link, option == kEnableOption, LoadBE32(&request.data[3]));
    if (result != aErrNone)
        return ReplyError(module, link, request, replyOption, result);
    Reply(module, link, request, replyOption, 0, {});
}

bool ParseCount(const std::string& text, uint32_t max, uint32_t& value)
{
    // Signs are refused because strtoul would wrap a negative number. An empty field, as in
    // "byte:1,,2", fails here too.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    unsigned long parsed = strtoul(text.c_str(), &end, 0);
    if (*end || parsed > max)
        return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}

}  // namespace

void Streaming_Register(CommandTable& table)
{
    table.Set(kStreamCommand, HandleStream);
}

void Streaming_Stop(VirtualModule& module)
{
    StreamState& state = module.State().streams;
    // Every run's timer is cancelled and every subscription dropped, so Update has nothing to keep
    // once this returns.
    for (auto& run : state.runs)
        StopRun(module, run);
    state.subscriptions.clear();
}

bool Streaming_ParseSource(const std::string& text, StreamSourceConfig& source, std::string& error)
{
    error = "expected KIND:CMD,OPT,INDEX[,PERIOD[,SAMPLES[,SIZE]]], KIND one of byte, short, int, bytes, "
            "sub-byte, sub-short, sub-int";
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    const KindName* kind = nullptr;
    // The whole text before the colon must equal a kind name, so "bytes" never matches "byte".
    for (const auto& k : kKinds)
        if (text.compare(0, colon, k.name) == 0 && colon == std::string(k.name).size())
            kind = &k;
    std::vector<uint32_t> numbers;
    // Every comma-separated field is parsed before the kind is checked. An unknown kind fails with
    // the general message.
    for (size_t start = colon + 1;;) {
        size_t comma = text.find(',', start);
        uint32_t value = 0;
        if (!ParseCount(text.substr(start, comma - start), UINT32_MAX, value))
            return false;
        numbers.push_back(value);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    if (!kind || numbers.size() < 3 || numbers.size() > 6)
        return false;
    // Command, option and index as they fit their bytes; a 0xFF would read as "any".
    if (numbers[0] > 254 || numbers[1] > 63 || numbers[2] > 31) {
        error = "CMD is 0..254, OPT 0..63, INDEX 0..31";
        return false;
    }
    source = StreamSourceConfig();
    source.kind = kind->kind;
    source.command = static_cast<uint8_t>(numbers[0]);
    source.option = static_cast<uint8_t>(numbers[1]);
    source.index = static_cast<uint8_t>(numbers[2]);
    // An omitted period keeps StreamSourceConfig's default, omitted samples mean unlimited, and an
    // omitted size takes the kind's default: 50 for bytes and 2 for sub-kinds.
    source.periodMs = numbers.size() > 3 ? numbers[3] : source.periodMs;
    source.samples = numbers.size() > 4 ? numbers[4] : 0;
    source.size = numbers.size() > 5 ? numbers[5] : kind->sizeDefault;
    if (source.periodMs > 60000) {
        error = "PERIOD is 0..60000 ms";
        return false;
    }
    // A byte string of one frame would end in trailer 0 and read as a single sample.
    if (source.kind == StreamKind::Bytes && (source.size <= kUeiChunk || source.size > 128 * kUeiChunk)) {
        error = "a byte string stream has 25..3072 bytes";
        return false;
    }
    if (IsSubindexed(source.kind) && (source.size == 0 || source.size > 256)) {
        error = "a subindexed stream has 1..256 subindexes";
        return false;
    }
    // Plain byte, short and int streams reject a sixth field, since their sample width is fixed.
    if (!IsSubindexed(source.kind) && source.kind != StreamKind::Bytes && numbers.size() > 5) {
        error = "SIZE is for subindexed and byte string streams";
        return false;
    }
    error.clear();
    return true;
}

}  // namespace vmodule
