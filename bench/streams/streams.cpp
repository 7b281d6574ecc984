// What stream delivery costs, against floors measured in the same run.
//
// (a) Rate: the virtual module streams a 4-byte value as fast as the TCP
//     connection takes it. Through a Link with a counting callback: frames
//     the link's reader caught per second, and samples delivered to the
//     callback per second (their ratio: target 0.95 or more while the
//     callback keeps up). Floor: frames per second a bare blocking socket
//     reads from the same module.
// (b) Latency from the frame read (the link filter's entry) to the start of
//     its callback, median and 99th percentile: paced at one sample per
//     millisecond (the callback thread sleeps between them) and flat out.
//     Floor: the wake-up of a sleeping thread through a condition
//     variable.
// (c) An idle subscription: process CPU time as a share of wall time and
//     context switches per second, against the same link idle without one.
//
// Usage: bench_streams [--rounds N] [--seconds S] [--idle S]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchStats.h"
#include "Link.h"
#include "VModuleConnection.h"
#include "aLink.h"

using namespace Veltrane::Lumastrix;

namespace {

typedef std::chrono::steady_clock Clock;

const uint8_t kModule = testsupport::VModuleConnection::kAddress;
const uint8_t kCommand = 12;
const uint8_t kFlatOut = 1;   // option of the stream sent as fast as the link takes it
const uint8_t kPaced = 2;     // one sample per millisecond
const uint8_t kIdle = 3;      // one sample, then one a minute
const double kRatioTarget = 0.95;
const size_t kReadSlots = 1 << 16;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double Micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

void Check(aErr err, const char* what)
{
    if (err != aErrNone)
        throw std::runtime_error(std::string(what) + " failed with error " + std::to_string(err));
}

// ---------------------------------------------------------------------------
// The floor of (a): a client without the library.

double BareFramesPerSecond(uint16_t port, double seconds)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to the virtual module");
    const uint8_t on[] = {kModule, 7, aLINK_STREAM_CMD, 0x80 | aLINK_STREAM_OPT_ENABLE, 0x20,
                          kModule, kCommand, kFlatOut, 0};
    const uint8_t off[] = {kModule, 7, aLINK_STREAM_CMD, 0x80 | aLINK_STREAM_OPT_DISABLE, 0x20,
                           kModule, kCommand, kFlatOut, 0};
    if (send(fd, on, sizeof on, MSG_NOSIGNAL) != sizeof on)
        throw std::runtime_error("send failed");
    std::vector<uint8_t> buffer(1 << 16);
    size_t held = 0;
    uint64_t frames = 0;
    Clock::time_point start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        ssize_t n = recv(fd, buffer.data() + held, buffer.size() - held, 0);
        if (n <= 0)
            throw std::runtime_error("the module closed the connection");
        held += static_cast<size_t>(n);
        size_t at = 0;
        while (held - at >= 2 && held - at >= 2u + buffer[at + 1]) {
            frames += buffer[at + 2] == kCommand;
            at += 2u + buffer[at + 1];
        }
        memmove(buffer.data(), buffer.data() + at, held - at);
        held -= at;
    }
    double elapsed = Seconds(Clock::now() - start);
    send(fd, off, sizeof off, MSG_NOSIGNAL);
    close(fd);
    return static_cast<double>(frames) / elapsed;
}

// ---------------------------------------------------------------------------
// Timing the hand-over: the link filter is wrapped so that the moment each
// frame is read is noted by its sample value; the callback looks it up.

struct Timing {
    Clock::time_point read[kReadSlots];
    std::vector<double> micros;   // callback thread only
    std::atomic<uint64_t> delivered{0};
};
Timing* gTiming = nullptr;

bool TimedFilter(const aPacket* packet, void* reference)
{
    uint32_t value = 0;
    if (Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone)
        gTiming->read[value % kReadSlots] = Clock::now();
    return Link::linkStreamFilter(packet, reference);
}

aErr TimedCallback(const aPacket* packet, void*)
{
    Clock::time_point now = Clock::now();
    uint32_t value = 0;
    // Samples read before the timing filter was in place have no read time.
    if (Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone &&
        gTiming->read[value % kReadSlots] != Clock::time_point())
        gTiming->micros.push_back(Micros(now - gTiming->read[value % kReadSlots]));
    gTiming->delivered.fetch_add(1, std::memory_order_relaxed);
    return aErrNone;
}

// Subscribes with the timed callback and puts the timing filter in front of
// the Link's own (the queue between them orders the notes and the reads).
void SubscribeTimed(Link& link, uint8_t option)
{
    Check(link.registerStreamCallback(kModule, kCommand, option, 0, true, TimedCallback, nullptr), "subscribe");
    Check(aLink_InstallUserPacketFilter(link.getLinkId(), TimedFilter, link.getImpl()), "filter");
}

void Unsubscribe(Link& link, uint8_t option)
{
    Check(link.enableStream(kModule, kCommand, option, 0, false), "unsubscribe");
}

struct RateRound {
    double bare = 0;        // frames per second
    double read = 0;        // frames the link caught per second
    double delivered = 0;   // callbacks run per second
    uint64_t dropped = 0;
    std::vector<double> latency;
};

RateRound LinkRate(Link& link, double seconds)
{
    auto timing = std::make_unique<Timing>();
    gTiming = timing.get();
    timing->micros.reserve(4 << 20);
    SubscribeTimed(link, kFlatOut);
    // Past the start: the module's first burst and the thread's start.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    StreamCounts before = link.getStreamCounts();
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    StreamCounts after = link.getStreamCounts();
    double elapsed = Seconds(Clock::now() - start);
    Unsubscribe(link, kFlatOut);   // joins the callback thread: its samples are ours now
    gTiming = nullptr;
    RateRound round;
    round.read = static_cast<double>(after.packets - before.packets) / elapsed;
    round.delivered = static_cast<double>(after.callbacksRun - before.callbacksRun) / elapsed;
    round.dropped = after.callbacksDropped - before.callbacksDropped;
    round.latency = std::move(timing->micros);
    return round;
}

std::vector<double> PacedLatency(Link& link, double seconds)
{
    auto timing = std::make_unique<Timing>();
    gTiming = timing.get();
    SubscribeTimed(link, kPaced);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Unsubscribe(link, kPaced);
    gTiming = nullptr;
    return std::move(timing->micros);
}

// The floor of (b): notify a sleeping thread, once a millisecond, and time
// from the notify to its wake-up.
std::vector<double> WakeUpFloor(int count)
{
    std::mutex lock;
    std::condition_variable wake;
    Clock::time_point sent;
    bool pending = false, done = false;
    std::vector<double> micros;
    std::thread sleeper([&] {
        std::unique_lock<std::mutex> hold(lock);
        while (!done) {
            wake.wait(hold, [&] { return pending || done; });
            if (pending)
                micros.push_back(Micros(Clock::now() - sent));
            pending = false;
        }
    });
    for (int i = 0; i < count; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            std::lock_guard<std::mutex> hold(lock);
            sent = Clock::now();
            pending = true;
        }
        wake.notify_one();
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    wake.notify_one();
    sleeper.join();
    return micros;
}

struct Idle {
    double cpuPercent;
    double switchesPerSecond;
};

Idle MeasureIdle(double seconds)
{
    double cpu = ProcessCpuSeconds();
    long switches = ContextSwitches();
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double wall = Seconds(Clock::now() - start);
    return {100.0 * (ProcessCpuSeconds() - cpu) / wall, static_cast<double>(ContextSwitches() - switches) / wall};
}

void PrintLatency(const char* what, const std::vector<double>& micros)
{
    printf("    %-44s median %7.1f us   99th percentile %8.1f us   (%zu samples)\n", what, Median(micros),
           Percentile(micros, 0.99), micros.size());
}

int ArgValue(int argc, char** argv, const char* name, int fallback)
{
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0)
            return atoi(argv[i + 1]);
    return fallback;
}

void Run(int rounds, double seconds, double idleSeconds)
{
    testsupport::VModuleConnection c(testsupport::Transport::Tcp,
                                     {"--stream", "int:12,1,0,0", "--stream", "int:12,2,0,1", "--stream",
                                      "int:12,3,0,60000"});
    Check(c.connected(), "connect");
    Link& link = c.link();
    uint16_t port = static_cast<uint16_t>(c.program().port());

    // (a) and flat-out latency; bare and link take turns.
    std::vector<RateRound> all;
    for (int r = 0; r < rounds; r++) {
        // The module streams on every connection it has: the link lets go
        // while the bare socket reads.
        c.module().disconnect();
        double bare = BareFramesPerSecond(port, seconds);
        Check(c.module().reconnect(), "reconnect");
        RateRound round = LinkRate(link, seconds);
        round.bare = bare;
        all.push_back(std::move(round));
    }
    std::vector<double> bare, read, delivered, ratio, flatOut;
    uint64_t dropped = 0;
    for (const RateRound& r : all) {
        bare.push_back(r.bare);
        read.push_back(r.read);
        delivered.push_back(r.delivered);
        ratio.push_back(r.delivered / r.read);
        dropped += r.dropped;
        flatOut.insert(flatOut.end(), r.latency.begin(), r.latency.end());
    }
    printf("(a) a 4-byte stream as fast as TCP on 127.0.0.1 carries it; %d rounds of %.1f s, medians\n", rounds,
           seconds);
    printf("    bare socket reads (floor)        %10.0f frames/s\n", Median(bare));
    printf("    the link's reader catches        %10.0f frames/s  (%.2f of the floor)\n", Median(read),
           Median(read) / Median(bare));
    printf("    delivered to the callback        %10.0f samples/s\n", Median(delivered));
    printf("    delivered / caught               %10.3f    (target >= %.2f; %llu callbacks dropped)\n",
           Median(ratio), kRatioTarget, static_cast<unsigned long long>(dropped));
    for (size_t r = 0; r < all.size(); r++)
        printf("      round %zu: bare %.0f, caught %.0f, delivered %.0f per second\n", r + 1, all[r].bare,
               all[r].read, all[r].delivered);

    // (b)
    printf("(b) from the frame read (link filter) to the start of its callback\n");
    PrintLatency("floor: waking a sleeping thread (cond. var.)", WakeUpFloor(static_cast<int>(seconds * 1000)));
    PrintLatency("paced, one sample a millisecond", PacedLatency(link, seconds));
    PrintLatency("flat out (callbacks queue up)", flatOut);

    // (c)
    printf("(c) idle, %.1f s each: process CPU time as %% of wall time, context switches per second\n",
           idleSeconds);
    Idle plain = MeasureIdle(idleSeconds);
    printf("    link without subscriptions (floor) %6.3f %%  %7.1f switches/s\n", plain.cpuPercent,
           plain.switchesPerSecond);
    auto timing = std::make_unique<Timing>();
    gTiming = timing.get();
    SubscribeTimed(link, kIdle);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));   // its one sample
    Idle subscribed = MeasureIdle(idleSeconds);
    Unsubscribe(link, kIdle);
    gTiming = nullptr;
    printf("    link with an idle subscription     %6.3f %%  %7.1f switches/s\n", subscribed.cpuPercent,
           subscribed.switchesPerSecond);
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = std::max(1, ArgValue(argc, argv, "--rounds", 5));
    int seconds = std::max(1, ArgValue(argc, argv, "--seconds", 2));
    int idle = std::max(1, ArgValue(argc, argv, "--idle", 5));
    try {
        Run(rounds, seconds, idle);
    } catch (const std::exception& e) {
        fprintf(stderr, "bench_streams: %s\n", e.what());
        return 1;
    }
    return 0;
}
