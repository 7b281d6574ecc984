// What sharing a module through the link server costs.
//
// The served module is served by the example program (examples/), another
// process, as when two programs share a module; this process reaches it
// through client links.
//
// (a) One request/reply with a virtual module on the virtual USB bus: direct
//     (a USB link to the other module), through the link server (a client
//     link), and a bare ZeroMQ DEALER/ROUTER round trip on loopback TCP to
//     another process, side by side in rounds of the same run. The server's exchange is
//     compared with the direct one plus four bare round trips.
// (b) Throughput: three clients asking at once against one client alone,
//     through the same server.
// (c) Idle: CPU time and thread wake-ups of the serving process (with its
//     own client link) and of this process holding only a client link,
//     while nothing is asked.
//
// It runs itself inside a private network namespace (tools/netns/isolate)
// with the virtual USB bus preloaded: the server answers discovery on
// loopback there and nowhere else.
//
// Usage: bench_linkserver [--rounds N] [--count N] [--idle SECONDS]

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BackgroundProcess.h"
#include "LinkHolder.h"
#include "NetnsRun.h"
#include "UsbBus.h"
#include "VModuleProcess.h"
#include "aLink.h"
#include "testsupport.h"
#include "usbbus_control.h"

namespace {

typedef std::chrono::steady_clock Clock;

const uint32_t kDirectSerial = 0x40F5849A;
const int kBareRoundTrips = 4;
const double kThroughputTarget = 0.9;
const double kIdleTargetPercent = 1.0;

// A ROUTER in another process echoing every request with a reply of the
// module's size, and the DEALER that asks it: a bare round trip between two
// processes, as between a client and the server.
const char kEchoMode[] = "--zmq-echo";

int ServeEchoes()
{
    void* context = zmq_ctx_new();
    void* router = zmq_socket(context, ZMQ_ROUTER);
    char endpoint[64];
    size_t size = sizeof endpoint;
    if (zmq_bind(router, "tcp://127.0.0.1:*") != 0 || zmq_getsockopt(router, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0)
        return 1;
    printf("%s\n", endpoint);
    fflush(stdout);
    uint8_t identity[256];
    uint8_t request[32];
    const uint8_t reply[kReplySize] = {kModuleAddress, kReplySize - 2, 3, 9, 0, 0x40, 0xF5, 0x84, 0x9B};
    for (;;) {
        int idSize = zmq_recv(router, identity, sizeof identity, 0);
        if (idSize < 0 || zmq_recv(router, request, sizeof request, 0) < 0)
            return 1;
        zmq_send(router, identity, static_cast<size_t>(idSize), ZMQ_SNDMORE);
        zmq_send(router, reply, sizeof reply, 0);
    }
}

class BareZeroMQ {
public:
    BareZeroMQ() : echo_({testsupport::SelfPath(), kEchoMode}, logs_.path() + "/echo.err")
    {
        std::string endpoint = echo_.ReadLine();
        context_ = zmq_ctx_new();
        dealer_ = zmq_socket(context_, ZMQ_DEALER);
        int linger = 0;
        zmq_setsockopt(dealer_, ZMQ_LINGER, &linger, sizeof linger);
        if (endpoint.rfind("tcp://", 0) != 0 || zmq_connect(dealer_, endpoint.c_str()) != 0)
            throw std::runtime_error("cannot reach the bare ZeroMQ echo: " + endpoint);
    }
    ~BareZeroMQ()
    {
        zmq_close(dealer_);
        zmq_ctx_term(context_);
    }
    BareZeroMQ(const BareZeroMQ&) = delete;
    BareZeroMQ& operator=(const BareZeroMQ&) = delete;

    void RoundTrip()
    {
        uint8_t reply[32];
        if (zmq_send(dealer_, kRequest, sizeof kRequest, 0) < 0 || zmq_recv(dealer_, reply, sizeof reply, 0) < 0)
            throw std::runtime_error("bare ZeroMQ round trip failed");
    }

private:
    testsupport::TempDir logs_;
    testsupport::BackgroundProcess echo_;
    void* context_ = nullptr;
    void* dealer_ = nullptr;
};

// The example program serving the module (it connects with the default
// settings, serves the module, then waits for input): the other process the
// bench's client links share the module with.
class ServingProgram {
public:
    ServingProgram() : process_({QUORVEL_READ_MODULE_BIN, "40F5849B"}, logs_.path() + "/server.err")
    {
        const std::string serving = "Connected to 40F5849B over USB, serving it to other programs on port ";
        std::string line = process_.ReadLine();
        if (line.rfind(serving, 0) != 0)
            throw std::runtime_error("the serving program did not start: " + line);
        port_ = static_cast<uint16_t>(atoi(line.c_str() + serving.size()));
        process_.ReadLine();   // the module's values
    }
    uint16_t port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    int32_t NewClient() const { return aLink_CreateClient(htonl(INADDR_LOOPBACK), port_, 0); }

private:
    testsupport::TempDir logs_;
    testsupport::BackgroundProcess process_;
    uint16_t port_ = 0;
};

template <typename Body>
double MicrosPerCall(int count, Body body)
{
    auto start = Clock::now();
    for (int i = 0; i < count; i++)
        body();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void RunExchange(const ServingProgram& server, int rounds, int count)
{
    LinkHolder direct(aLink_CreateUSB(kDirectSerial));
    LinkHolder served(server.NewClient());
    BareZeroMQ bare;
    // Warm every path up.
    MicrosPerCall(count / 10 + 1, [&] { direct.Exchange(); });
    MicrosPerCall(count / 10 + 1, [&] { served.Exchange(); });
    MicrosPerCall(count / 10 + 1, [&] { bare.RoundTrip(); });
    std::vector<double> directUs, servedUs, bareUs;
    for (int r = 0; r < rounds; r++) {
        directUs.push_back(MicrosPerCall(count, [&] { direct.Exchange(); }));
        servedUs.push_back(MicrosPerCall(count, [&] { served.Exchange(); }));
        bareUs.push_back(MicrosPerCall(count, [&] { bare.RoundTrip(); }));
    }
    // Each round's three figures are measured back to back, so the ratio of
    // a round is compared under one load of this shared machine.
    std::vector<double> ratios;
    for (int r = 0; r < rounds; r++)
        ratios.push_back(servedUs[r] / (directUs[r] + kBareRoundTrips * bareUs[r]));
    double d = Median(directUs), s = Median(servedUs), b = Median(bareUs);
    printf("(a) request/reply with a virtual module on the virtual USB bus\n");
    printf("    %d rounds of %d exchanges, median of the round means\n", rounds, count);
    printf("    direct USB link                 %8.1f us per exchange\n", d);
    printf("    bare ZeroMQ DEALER/ROUTER trip  %8.1f us per round trip (loopback TCP)\n", b);
    printf("    through the link server         %8.1f us per exchange\n", s);
    printf("    floor: direct + %d bare trips    %8.1f us\n", kBareRoundTrips, d + kBareRoundTrips * b);
    printf("    ratio server / floor            %8.2f    (median of the rounds' ratios; target <= 1.00)\n",
           Median(ratios));
    for (int r = 0; r < rounds; r++)
        printf("      round %d: direct %.1f us, server %.1f us, bare %.1f us, ratio %.2f\n", r + 1, directUs[r],
               servedUs[r], bareUs[r], ratios[r]);
}

// Exchanges per second of the clients asking at once, count each.
double Throughput(const std::vector<const LinkHolder*>& clients, int count)
{
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (const LinkHolder* client : clients)
        threads.emplace_back([client, count] {
            for (int i = 0; i < count; i++)
                client->Exchange();
        });
    for (std::thread& t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(count) * static_cast<double>(clients.size()) / seconds;
}

void RunThroughput(const ServingProgram& server, int rounds, int count)
{
    LinkHolder first(server.NewClient());
    LinkHolder second(server.NewClient());
    LinkHolder third(server.NewClient());
    Throughput({&first, &second, &third}, count / 10 + 1);
    std::vector<double> one, three;
    for (int r = 0; r < rounds; r++) {
        one.push_back(Throughput({&first}, count));
        three.push_back(Throughput({&first, &second, &third}, count / 3 + 1));
    }
    double o = Median(one), t = Median(three);
    printf("(b) throughput through the link server, median of %d rounds\n", rounds);
    printf("    one client                      %8.0f exchanges/s\n", o);
    printf("    three clients at once           %8.0f exchanges/s\n", t);
    printf("    ratio three / one               %8.2f    (target >= %.2f)\n", t / o, kThroughputTarget);
}

// CPU time (ticks) and voluntary context switches of all threads of a process.
struct Usage {
    double cpuSeconds = 0;
    long wakeups = 0;
};

Usage ProcessUsage(pid_t pid)
{
    Usage usage;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(task.c_str());
    if (!dir)
        return usage;
    long ticks = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(task + "/" + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close != std::string::npos) {
            // Fields after the name: state is 3; utime 14, stime 15.
            std::vector<std::string> fields;
            size_t at = close + 2;
            while (at < text.size()) {
                size_t space = text.find(' ', at);
                fields.push_back(text.substr(at, space - at));
                if (space == std::string::npos)
                    break;
                at = space + 1;
            }
            if (fields.size() > 13)
                ticks += atol(fields[11].c_str()) + atol(fields[12].c_str());
        }
        std::ifstream status(task + "/" + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                usage.wakeups += atol(line.c_str() + strlen("voluntary_ctxt_switches:"));
    }
    closedir(dir);
    usage.cpuSeconds = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return usage;
}

void PrintIdle(const char* what, const Usage& before, const Usage& after, double seconds)
{
    printf("    %-34s %6.3f %% CPU, %5.1f wake-ups/s\n", what, 100.0 * (after.cpuSeconds - before.cpuSeconds) / seconds,
           static_cast<double>(after.wakeups - before.wakeups) / seconds);
}

void RunIdle(const ServingProgram& server, double seconds)
{
    LinkHolder client(server.NewClient());
    client.Exchange();
    Usage serverBefore = ProcessUsage(server.pid());
    Usage clientBefore = ProcessUsage(getpid());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Usage serverAfter = ProcessUsage(server.pid());
    Usage clientAfter = ProcessUsage(getpid());
    printf("(c) idle, %.1f s (the module sends a heartbeat every second): CPU time as %% of wall time (target < %.0f %%)\n",
           seconds, kIdleTargetPercent);
    PrintIdle("server process (and its own client)", serverBefore, serverAfter, seconds);
    PrintIdle("client process", clientBefore, clientAfter, seconds);
}

int ArgValue(int argc, char** argv, const char* name, int fallback)
{
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0)
            return atoi(argv[i + 1]);
    return fallback;
}

// Runs this program again inside a private network namespace of its own.
void EnterNamespace(char** argv)
{
    const char* isolated = getenv("QUORVEL_ISOLATED");
    if (isolated && strcmp(isolated, "1") == 0)
        return;
    std::string isolate = std::string(QUORVEL_SOURCE_DIR) + "/tools/netns/isolate";
    std::string self = testsupport::SelfPath();
    std::vector<char*> args{const_cast<char*>(isolate.c_str()), const_cast<char*>(self.c_str())};
    for (char** a = argv + 1; *a; a++)
        args.push_back(*a);
    args.push_back(nullptr);
    execv(args[0], args.data());
    perror("bench_linkserver: cannot run tools/netns/isolate");
    exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], kEchoMode) == 0)
        return ServeEchoes();
    EnterNamespace(argv);
    testsupport::ReexecWithUsbBus(argv);
    int rounds = std::max(1, ArgValue(argc, argv, "--rounds", 7));
    int count = std::max(3, ArgValue(argc, argv, "--count", 2000));
    int idleSeconds = std::max(1, ArgValue(argc, argv, "--idle", 5));
    try {
        testsupport::TempDir bus;
        setenv(usbbus::kDirEnv, bus.path().c_str(), 1);
        testsupport::VModuleProcess modules({"--usb-bus", bus.path(), "--serial", "40F5849A", "--address", "2",
                                             "--heartbeat", "1000", "--tcp", "off", "--usb", "on", "--module",
                                             "--serial", "40F5849B", "--address", "2", "--heartbeat", "1000", "--tcp",
                                             "off", "--usb", "on"});
        ServingProgram server;
        RunExchange(server, rounds, count);
        RunThroughput(server, rounds, count);
        RunIdle(server, idleSeconds);
    } catch (const std::exception& e) {
        fprintf(stderr, "bench_linkserver: %s\n", e.what());
        return 1;
    }
    return 0;
}
