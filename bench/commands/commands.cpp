// The commands a user runs, timed as the user sees them: the real Quorvel
// binary against the virtual modules (on the virtual USB bus, and over
// TCP/IP on a private network namespace's test host) and the update server,
// each beside a floor measured in the same run. Prints a table; never passes
// or fails on the figures.
//
//   Quorvel -h             a program that prints the same text
//   -D on USB, 1 and 4     a bare libusb client doing the same exchanges
//   -U on USB, TCP/IP,     the update's request/reply exchanges times a bare
//     through a router     round trip, plus the time the module is away
//                          restarting into its loader
//   -G of 1 MiB            curl fetching the same four requests
//
// Every round runs the command and its floor one after the other; the table
// shows medians. Pin it to one CPU (taskset -c 0): the figures are steadier.
//
// Usage: bench_commands [--rounds N] [--kib N] [--only help|discover|update|get]

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BareSocket.h"
#include "BenchStats.h"
#include "ExecChild.h"
#include "BirdWriter.h"
#include "NetnsRun.h"
#include "RecordWait.h"
#include "UpdateServerProcess.h"
#include "UsbBus.h"
#include "VModuleProcess.h"
#include "VModuleRecord.h"
#include "testsupport.h"

namespace {

typedef std::chrono::steady_clock Clock;

const char* const kInside = "--inside-namespace";

// The modules. Over TCP/IP they run on the test host; on USB here.
const char* const kTestHost = "10.77.0.2";
const char* const kTcpSerial = "40F5849A";
const uint16_t kTcpPort = 4001;
const uint8_t kTcpAddress = 6;
const char* const kRouterSerial = "D272031D";
const uint16_t kRouterPort = 4004;
const uint8_t kRouterAddress = 32;
const char* const kChildSerial = "2181F0EE";
const uint8_t kChildAddress = 4;
const char* const kUsbSerial = "1F00D001";
const std::vector<std::string> kListedSerials = {"0D15C001", "0D15C002", "0D15C003", "0D15C004"};
const char* const kModel = "13";   // Cindrel
const char* const kModelName = "Cindrel";

// What a restarting module does: away this long, then back where it was.
const int kRestartMs = 500;
const size_t kBlockSize = 256;   // what the loader grants between two WRITEs
const size_t kChunk = 26;        // payload bytes of one DATA request
const size_t kLoaderBytes = 1024;
const uint32_t kLoaderAddress = 0x20000000;
const uint32_t kFirmwareAddress = 0x10000;
const int kBareExchanges = 2000;

// The I2C scan: even addresses 2 to 252, but the router's own.
const size_t kScanProbes = 126 - 1;

const double kTargetUpdate = 1.3;
const double kTargetDiscover = 3.0;
const double kTargetHelp = 1.5;
const double kTargetGet = 1.5;
const long kGetMemoryHeadroomKiB = 8 * 1024;
const char* const kRamDirectory = "/dev/shm";
const char* const kTimeProgram = "/usr/bin/time";

// The system entity's serial-number get: a 5-byte request, a 9-byte reply.
std::vector<uint8_t> SerialGet(uint8_t address)
{
    return {address, 3, 3, 0x49, 0x20};
}
const size_t kSerialReplySize = 9;

std::string BenchBinary(const char* name)
{
    return std::string(QUORVEL_BENCH_DIR) + "/" + name;
}

struct Timed {
    double wallMs = 0;
    int status = -1;
    std::string output;   // standard output and standard error, in order
};

// Runs a program as a user would (its output goes to a pipe this reads),
// with extra environment entries; its wall time.
Timed RunTimed(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& outputFile = "")
{
    Clock::time_point start = Clock::now();
    int output = -1;
    pid_t pid = StartWithOutputPipe(argv, env, output, outputFile);
    Timed run;
    char buffer[4096];
    for (ssize_t n; (n = read(output, buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            run.output.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    close(output);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        throw std::runtime_error("cannot run " + argv[0]);
    run.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Throws with the program's output unless it exited 0 and said `expected`.
void Expect(const Timed& run, const std::string& what, const std::string& expected)
{
    if (run.status != 0 || run.output.find(expected) == std::string::npos)
        throw std::runtime_error(what + " failed (status " + std::to_string(run.status) + "):\n" + run.output);
}

// A program's peak memory, from /usr/bin/time: a child forked from this
// (large) process would count this process's pages as its own until exec,
// and its peak with them; time's child starts from a small process.
long PeakMemoryKiB(const std::vector<std::string>& argv, const std::string& expected)
{
    char report[] = "/tmp/bench_commands_time.XXXXXX";
    int fd = mkstemp(report);
    if (fd < 0)
        throw std::runtime_error("cannot make a file for /usr/bin/time");
    close(fd);
    std::vector<std::string> timed = {kTimeProgram, "-f", "%M", "-o", report};
    timed.insert(timed.end(), argv.begin(), argv.end());
    Timed run = RunTimed(timed);
    std::string kib = testsupport::ReadFile(report);
    unlink(report);
    Expect(run, argv[0], expected);
    return atol(kib.c_str());
}

size_t Chunks(size_t bytes)
{
    return (bytes + kChunk - 1) / kChunk;
}

// The loader and firmware part of an update: INIT, the loader's PREPARE,
// chunks and SUM, LOAD, then the firmware block's PREPARE and per granted
// piece its chunks, SUM and WRITE (REBOOT has no reply).
size_t TransferExchanges(size_t firmwareBytes)
{
    size_t count = 1 + (1 + Chunks(kLoaderBytes) + 1) + 1 + 1;
    for (size_t left = firmwareBytes; left > 0;) {
        size_t piece = std::min(left, kBlockSize);
        count += Chunks(piece) + 2;
        left -= piece;
    }
    return count;
}

// A direct update: finding the module (the USB enumeration, or the TCP/IP
// discovery), opening the link (on USB its burst of address queries) and
// the address query, the serial number and model checks, the transfer, and
// after the restart the link opened again with its address query.
size_t DirectUpdateExchanges(size_t firmwareBytes, bool usb)
{
    size_t open = (usb ? 1 : 0) + 1;
    return 1 + open + 2 + TransferExchanges(firmwareBytes) + open;
}

// Through a router: the scan first (the router found over TCP/IP twice,
// its address, routing on, a probe of every address, the module's serial,
// build, version, module and router address and model, routing off), then
// the update's own connection to the router (found again, its address,
// routing on), the checks and the transfer, and routing off.
size_t RoutedUpdateExchanges(size_t firmwareBytes)
{
    size_t scan = 2 + 1 + 1 + kScanProbes + 6 + 1;
    return scan + 1 + 1 + 1 + 2 + TransferExchanges(firmwareBytes) + 1;
}

struct Row {
    std::string command;
    std::string unit;     // "ms" or "s"
    double value = 0;     // median of the command
    double floor = 0;     // median of its floor
    double ratio = 0;     // median of the rounds' ratios
    double target = 0;
    std::string note;
};

class Bench {
public:
    Bench(const std::string& dir, int rounds, size_t kib, const std::string& only)
        : dir_(dir), rounds_(rounds), kib_(kib), only_(only), store_(MakeStore())
    {
    }
    ~Bench()
    {
        std::error_code ignored;
        std::filesystem::remove_all(store_, ignored);
    }

    int Run();

private:
    std::string File(const std::string& name) const { return dir_ + "/" + name; }
    std::vector<std::string> BusEnv(const std::string& bus) const
    {
        return {"LD_PRELOAD=" + testsupport::UsbBusPreload(), "QUORVEL_USBBUS_DIR=" + bus,
                "QUORVEL_USB_NODE_DIR=" + bus};
    }
    std::vector<std::string> Quorvel(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = {QUORVEL_BIN, "-i", store_, "-u", "http://127.0.0.1:1/cgi/u"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    std::string MakeStore() const;
    std::string WriteImage(const std::string& name, const std::string& serial) const;
    std::string MakeBus(const std::string& name) const;
    double BareUsbRoundTripUs(const std::string& bus, const std::string& serial) const;
    void AwaitBack(const std::string& record, const std::string& serial) const;

    void Help();
    void DiscoverUsb(size_t modules);
    // Rounds of one update: the bare round trip right before and right
    // after each, the module back from its restarts before the next.
    void UpdateRounds(const std::string& command, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const std::string& record, const std::string& serial,
                      size_t exchanges, int restarts, const std::function<double()>& bareRoundTripUs,
                      const char* bareKind);
    void UpdateUsb();
    void UpdateTcp(bool routed);
    void Get();
    void Print() const;

    std::string dir_;
    int rounds_;
    size_t kib_;
    std::string only_;   // empty: every command
    std::string store_;  // every run's store
    std::vector<Row> rows_;
    std::vector<std::string> notes_;
};

// The store on a RAM file system where there is one: Quorvel flushes what it
// records (-D's record of each module, -G's image, -U's transfer) to disk on
// purpose, and what a disk takes for that is the disk's figure, not the
// command's (the floors write nothing).
std::string Bench::MakeStore() const
{
    std::string where = std::filesystem::is_directory(kRamDirectory) ? kRamDirectory : dir_;
    std::string made = where + "/bench_commands_store.XXXXXX";
    if (!mkdtemp(&made[0]))
        throw std::runtime_error("cannot make a store directory in " + where);
    return made;
}

std::string Bench::WriteImage(const std::string& name, const std::string& serial) const
{
    std::string path = File(name);
    std::string error;
    birdwriter::Image bird;
    bird.Loader(kLoaderAddress, birdwriter::Pattern(kLoaderBytes, 1))
        .Firmware(kFirmwareAddress, birdwriter::Pattern(kib_ * 1024, 2))
        .Info(42, "2.17.0", static_cast<uint32_t>(strtoul(serial.c_str(), nullptr, 16)), kModelName);
    if (!bird.Write(path, &error))
        throw std::runtime_error(error);
    return path;
}

std::string Bench::MakeBus(const std::string& name) const
{
    std::string bus = File(name);
    mkdir(bus.c_str(), 0755);
    return bus;
}

double Bench::BareUsbRoundTripUs(const std::string& bus, const std::string& serial) const
{
    Timed run = RunTimed({BenchBinary("bench_bare_usb"), "rtt", serial, std::to_string(kBareExchanges)}, BusEnv(bus));
    if (run.status != 0)
        throw std::runtime_error("bare USB round trip failed:\n" + run.output);
    return atof(run.output.c_str());
}

void Bench::AwaitBack(const std::string& record, const std::string& serial) const
{
    int restarts = 0;
    for (const std::string& e : testsupport::RecordEvents(record, serial))
        restarts += e.rfind("restart into ", 0) == 0;
    if (!testsupport::AwaitRecordEvent(record, serial, "back", restarts))
        throw std::runtime_error(serial + " did not come back from its restart");
}

void Bench::Help()
{
    // The text as Quorvel prints it, once, for the floor to print.
    Timed text = RunTimed({QUORVEL_BIN, "-h"}, {}, File("help.out"));
    Expect(text, "Quorvel -h", "Application Usage:");
    std::string out = testsupport::ReadFile(File("help.out"));
    std::vector<double> quorvel, floor, ratio;
    for (int r = 0; r < 3 * rounds_; ++r) {
        double q = RunTimed({QUORVEL_BIN, "-h"}).wallMs;
        double f = RunTimed({BenchBinary("bench_print_text"), out, text.output}).wallMs;
        quorvel.push_back(q);
        floor.push_back(f);
        ratio.push_back(q / f);
    }
    rows_.push_back({"Quorvel -h", "ms", Median(quorvel), Median(floor), Median(ratio), kTargetHelp,
                     "floor: a program printing the same text"});
}

void Bench::DiscoverUsb(size_t count)
{
    std::string bus = MakeBus("bus-list-" + std::to_string(count));
    std::vector<std::string> args = {"--usb-bus", bus};
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            args.push_back("--module");
        args.insert(args.end(), {"--serial", kListedSerials[i], "--address", std::to_string(2 * (i + 1)), "--model",
                                 kModel, "--tcp", "off", "--usb", "on", "--heartbeat", "0"});
    }
    testsupport::VModuleProcess modules(args);
    std::vector<double> quorvel, floor, ratio;
    for (int r = 0; r < 3 * rounds_; ++r) {
        Timed q = RunTimed(Quorvel({"-D"}), BusEnv(bus));
        Expect(q, "Quorvel -D", kListedSerials[count - 1]);
        Timed f = RunTimed({BenchBinary("bench_bare_usb"), "discover"}, BusEnv(bus));
        Expect(f, "bench_bare_usb discover", kListedSerials[count - 1]);
        quorvel.push_back(q.wallMs);
        floor.push_back(f.wallMs);
        ratio.push_back(q.wallMs / f.wallMs);
    }
    rows_.push_back({"-D on USB, " + std::to_string(count) + (count == 1 ? " module" : " modules"), "ms",
                     Median(quorvel), Median(floor), Median(ratio), kTargetDiscover,
                     "floor: a bare libusb client doing the same exchanges"});
}

void Bench::UpdateRounds(const std::string& command, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const std::string& record, const std::string& serial,
                         size_t exchanges, int restarts, const std::function<double()>& bareRoundTripUs,
                         const char* bareKind)
{
    std::vector<double> quorvel, floor, ratio, bare;
    for (int r = 0; r < rounds_; ++r) {
        double before = bareRoundTripUs();
        Timed q = RunTimed(argv, env);
        Expect(q, "Quorvel " + command, "Update time: ");
        AwaitBack(record, serial);
        bare.push_back((before + bareRoundTripUs()) / 2);
        double f = exchanges * bare.back() / 1000 + restarts * kRestartMs;
        quorvel.push_back(q.wallMs);
        floor.push_back(f);
        ratio.push_back(q.wallMs / f);
    }
    char note[200];
    if (restarts == 1)
        snprintf(note, sizeof note, "floor: %zu exchanges x %.1f us bare %s round trip + %d ms restart", exchanges,
                 Median(bare), bareKind, kRestartMs);
    else
        snprintf(note, sizeof note, "floor: %zu exchanges x %.1f us bare %s round trip + %d x %d ms restart",
                 exchanges, Median(bare), bareKind, restarts, kRestartMs);
    rows_.push_back({command, "ms", Median(quorvel), Median(floor), Median(ratio), kTargetUpdate, note});
}

void Bench::UpdateUsb()
{
    std::string bus = MakeBus("bus-update");
    std::string record = File("usb.record");
    testsupport::VModuleProcess module(
        {"--usb-bus", bus, "--serial", kUsbSerial, "--address", "6", "--model", kModel, "--tcp", "off", "--usb", "on",
         "--heartbeat", "0", "--restart-delay", std::to_string(kRestartMs), "--block-size", std::to_string(kBlockSize),
         "--record", record});
    std::string image = WriteImage("usb.bird", kUsbSerial);
    UpdateRounds("-U " + std::to_string(kib_) + " KiB on USB", Quorvel({"-U", "-d", kUsbSerial, "-f", image}),
                 BusEnv(bus), record, kUsbSerial, DirectUpdateExchanges(kib_ * 1024, true), 1,
                 [&] { return BareUsbRoundTripUs(bus, kUsbSerial); }, "libusb");
}

void Bench::UpdateTcp(bool routed)
{
    // The USB half of the look-up finds an empty bus.
    std::string bus = MakeBus("bus-empty");
    const char* serial = routed ? kChildSerial : kTcpSerial;
    std::string image = WriteImage(std::string(serial) + ".bird", serial);
    uint16_t port = routed ? kRouterPort : kTcpPort;
    uint8_t address = routed ? kRouterAddress : kTcpAddress;
    std::vector<std::string> args = {"-U", "-d", serial, "-f", image};
    if (routed)
        args.insert(args.end(), {"-r", kRouterSerial});
    UpdateRounds("-U " + std::to_string(kib_) + (routed ? " KiB through a router" : " KiB on TCP/IP"), Quorvel(args),
                 BusEnv(bus), File("tcp.record"), serial,
                 routed ? RoutedUpdateExchanges(kib_ * 1024) : DirectUpdateExchanges(kib_ * 1024, false),
                 // A direct update ends when its module's link drops after
                 // REBOOT; a router's link stays, so the update waits for
                 // the module to come back from that restart too.
                 routed ? 2 : 1,
                 [&] {
                     std::vector<uint8_t> request = SerialGet(address);
                     return BareSocket(kTestHost, port, request.data(), request.size(), kSerialReplySize)
                         .MeanRoundTripUs(kBareExchanges);
                 },
                 "socket");
}

void Bench::Get()
{
    const size_t imageTarget = 1024 * 1024;
    std::string tree = File("tree");
    std::string device = tree + "/" + kTcpSerial;
    std::filesystem::create_directories(device);
    std::string error;
    birdwriter::Image bird;
    // Incompressible firmware, so that the image is as large as asked.
    std::vector<uint8_t> noise(imageTarget - 200);
    uint32_t x = 2463534242u;
    for (uint8_t& b : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    bird.Firmware(kFirmwareAddress, noise).Info(7, "2.17.0", 0x40F5849A, kModelName);
    if (!bird.Write(device + "/7.bird", &error))
        throw std::runtime_error(error);
    testsupport::WriteFile(device + "/7.version", "2.17.0\n");
    testsupport::WriteFile(device + "/current", "7\n");
    long imageBytes = static_cast<long>(std::filesystem::file_size(device + "/7.bird"));

    testsupport::UpdateServerProcess server(tree, {"--quiet"});
    // The requests of -G, as Quorvel makes them.
    std::string base = server.url() + "?";
    std::string sn = std::string("sn=") + kTcpSerial + "&";
    // The firmware identifier: whatever the server says for the build.
    Timed probe = RunTimed({"/usr/bin/curl", "-s", base + "op=qu&" + sn});
    std::vector<std::string> lines = testsupport::SplitLines(probe.output);
    std::string fw = lines.size() >= 3 ? lines[2] : "";
    std::vector<std::string> urls;
    for (const std::string& query : {std::string("op=hi&rv=2&"), "op=qu&" + sn, "op=builds&" + sn,
                                      "bld=7&fw=" + fw + "&no_cal=false&op=bird&" + sn})
        urls.push_back(base + query);
    std::vector<std::string> curl = {"/usr/bin/curl", "-s", "-f", "-H", "Connection: keep-alive"};
    for (const std::string& url : urls)
        curl.insert(curl.end(), {"-o", "/dev/null", url});
    // The same requests with nothing but libcurl, loaded as Quorvel loads it.
    std::vector<std::string> bare = {BenchBinary("bench_bare_curl")};
    bare.insert(bare.end(), urls.begin(), urls.end());

    std::vector<std::string> get = {QUORVEL_BIN, "-i", store_, "-u", server.url(), "-G", "-d", kTcpSerial};
    std::vector<std::string> list = {QUORVEL_BIN, "-i", store_, "-u", server.url(), "-B", "-d", kTcpSerial};
    std::vector<double> quorvel, floor, ratio;
    long peak = 0, listPeak = 0, curlPeak = 0, barePeak = 0;
    for (int r = 0; r < rounds_; ++r) {
        Timed q = RunTimed(get);
        Expect(q, "Quorvel -G", "Build 7 is valid");
        Timed f = RunTimed(curl);
        Expect(f, "curl", "");
        quorvel.push_back(q.wallMs);
        floor.push_back(f.wallMs);
        ratio.push_back(q.wallMs / f.wallMs);
        peak = std::max(peak, PeakMemoryKiB(get, "Build 7 is valid"));
        listPeak = std::max(listPeak, PeakMemoryKiB(list, "2.17.0"));
        curlPeak = std::max(curlPeak, PeakMemoryKiB(curl, ""));
        barePeak = std::max(barePeak, PeakMemoryKiB(bare, ""));
    }
    long imageKiB = imageBytes / 1024;
    long target = imageKiB + kGetMemoryHeadroomKiB;
    char note[900];
    snprintf(note, sizeof note,
             "floor: curl fetching the same 4 requests\n"
             "%33speak memory %ld KiB (target: image %ld KiB + %ld KiB = %ld KiB%s);\n"
             "%33sof it %ld KiB for the image, over -B's %ld KiB (the same libraries and server, no image);\n"
             "%33sa C program loading libcurl as Quorvel does, same requests: %ld KiB%s;\n"
             "%33scurl's own peak for the same requests %ld KiB",
             "", peak, imageKiB, kGetMemoryHeadroomKiB, target, peak <= target ? "" : ", over", "",
             peak - listPeak, listPeak, "", barePeak, barePeak > target ? " (over the target itself)" : "", "",
             curlPeak);
    rows_.push_back({"-G of " + std::to_string(imageKiB) + " KiB", "ms", Median(quorvel), Median(floor),
                     Median(ratio), kTargetGet, note});
}

void Bench::Print() const
{
    printf("\n%-32s %12s %12s %8s %8s\n", "command", "Quorvel", "floor", "ratio", "target");
    for (const Row& row : rows_)
        printf("%-32s %9.1f %s %9.1f %s %8.2f %5s%.1f%s\n", row.command.c_str(), row.value, row.unit.c_str(),
               row.floor, row.unit.c_str(), row.ratio, "<= ", row.target, row.ratio <= row.target ? "" : "  (over)");
    printf("\n");
    for (const Row& row : rows_)
        printf("  %-30s %s\n", row.command.c_str(), row.note.c_str());
    printf("medians of %d rounds (3 x %d for -h and -D); ratio: the median of the rounds' ratios; store in %s\n",
           rounds_, rounds_, store_.substr(0, store_.rfind('/')).c_str());
}

int Bench::Run()
{
    auto wanted = [this](const char* name) { return only_.empty() || only_ == name; };
    if (wanted("help"))
        Help();
    if (wanted("discover")) {
        DiscoverUsb(1);
        DiscoverUsb(kListedSerials.size());
    }
    if (wanted("update")) {
        UpdateUsb();
        UpdateTcp(false);
        UpdateTcp(true);
    }
    if (wanted("get"))
        Get();
    Print();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    size_t kib = 256;
    std::string dir, only;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], kInside) == 0 && i + 1 < argc)
            dir = argv[++i];
        else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "--kib") == 0 && i + 1 < argc)
            kib = static_cast<size_t>(std::max(1, atoi(argv[++i])));
        else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else {
            fprintf(stderr, "usage: bench_commands [--rounds N] [--kib N] [--only help|discover|update|get]\n");
            return 2;
        }
    }
    if (!dir.empty()) {
        int status = 1;
        try {
            status = Bench(dir, rounds, kib, only).Run();
        } catch (const std::exception& e) {
            fprintf(stderr, "bench_commands: %s\n", e.what());
        }
        std::filesystem::remove_all(dir);
        return status;
    }
    // Discovery over TCP/IP sends multicast: everything runs inside a private
    // network namespace, the TCP/IP modules on its test host.
    char scratch[] = "/tmp/bench_commands.XXXXXX";
    if (!mkdtemp(scratch)) {
        perror("bench_commands: cannot make a scratch directory");
        return 1;
    }
    std::string record = std::string(scratch) + "/tcp.record";
    std::string restart = " --restart-delay " + std::to_string(kRestartMs);
    std::string host = testsupport::VModuleBinary() + " --discovery " + kTestHost + " --serial " + kTcpSerial +
                       " --address " + std::to_string(kTcpAddress) + " --model " + kModel +
                       " --heartbeat 0 --tcp " + kTestHost + ":" + std::to_string(kTcpPort) + restart +
                       " --block-size " + std::to_string(kBlockSize) + " --record " + record +
                       " --module --serial " + kRouterSerial + " --address " + std::to_string(kRouterAddress) +
                       " --model " + kModel + " --heartbeat 0 --tcp " + kTestHost + ":" + std::to_string(kRouterPort) +
                       " --record " + record + " --module --serial " + kChildSerial + " --parent " + kRouterSerial +
                       " --address " + std::to_string(kChildAddress) + " --model " + kModel + " --heartbeat 0" +
                       restart + " --block-size " + std::to_string(kBlockSize);
    std::string self = testsupport::SelfPath();
    std::vector<std::string> command = {std::string(QUORVEL_SOURCE_DIR) + "/tools/netns/run-in-netns",
                                        "--test-host", host, "--wait-for", "ready", "--", self, kInside, scratch,
                                        "--rounds", std::to_string(rounds), "--kib", std::to_string(kib)};
    if (!only.empty())
        command.insert(command.end(), {"--only", only});
    std::vector<char*> args;
    for (auto& a : command)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    perror("bench_commands: cannot run tools/netns/run-in-netns");
    return 1;
}
