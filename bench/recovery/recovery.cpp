// Recovery through the boot ROM by the real Quorvel binary, against the boot
// ROM stand-ins. Prints figures; never passes or fails.
//
// LPC: a recovery of a 256 KiB image (-U -t RECOVER -f) into the LPC17xx
// stand-in carrying its bytes at 115200 bit/s, against the wire floor: every
// character the line carried in either direction (the stand-in counts them),
// 10 bits each, at 115200 bit/s.
//
// i.MX: the same image size into the i.MX RT1050 stand-in by HID and the
// recovery loader it starts on the virtual USB bus, its wall time split into
// the waits the protocol sets (the 100 ms status reads, the 1000 ms between
// tries to find the loader), the link's start and the firmware transfer,
// taken from the stand-ins' records.
//
// The program runs itself again in a private network namespace
// (tools/netns/isolate), as the tests do.
//
// Usage: bench_recovery [--rounds N] [--kib N]

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "BirdWriter.h"
#include "BootRomProcess.h"
#include "NetnsRun.h"
#include "RecordWait.h"
#include "lxusb_identity.h"
#include "testsupport.h"

namespace {

typedef std::chrono::steady_clock Clock;

const char* const kSerial = "40F5849A";
const uint32_t kSerialNumber = 0x40F5849A;
const uint32_t kRate = 115200;
const unsigned kBitsPerCharacter = 10;
const double kLpcTarget = 1.15;
const birdwriter::Key kKey = {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978};
const char* const kKeyWords = "12345678,9ABCDEF0,0F1E2D3C,4B5A6978";
const uint32_t kImxLoaderAddress = 0x20000000;
const size_t kImxLoaderBytes = 64 * 1024;
const uint32_t kImxFirmwareAddress = 0x60000000;
// What the protocol imposes: each status read of the serial download protocol waits
// 100 ms after the last report; the loader is looked for every 1000 ms.
const double kStatusReadSeconds = 0.1;
const double kReconnectPauseSeconds = 1.0;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// "ev 12.345678 WHO text" -> (12.345678, text) for one WHO.
std::vector<std::pair<double, std::string>> Events(const std::string& path, const std::string& who)
{
    std::vector<std::pair<double, std::string>> events;
    for (const std::string& line : testsupport::SplitLines(testsupport::ReadFile(path))) {
        std::istringstream in(line);
        std::string ev, name;
        double seconds = 0;
        if (!(in >> ev >> seconds >> name) || ev != "ev" || name != who)
            continue;
        std::string text;
        std::getline(in, text);
        events.emplace_back(seconds, text.empty() ? text : text.substr(1));
    }
    return events;
}

// The time of the first event beginning with the prefix; -1 without one.
double First(const std::vector<std::pair<double, std::string>>& events, const std::string& prefix)
{
    for (const auto& [seconds, text] : events)
        if (text.rfind(prefix, 0) == 0)
            return seconds;
    return -1;
}

size_t Count(const std::vector<std::pair<double, std::string>>& events, const std::string& prefix)
{
    size_t n = 0;
    for (const auto& event : events)
        n += event.second.rfind(prefix, 0) == 0;
    return n;
}

double WallSeconds(const std::function<testsupport::ProcResult()>& run, testsupport::ProcResult& result)
{
    Clock::time_point start = Clock::now();
    result = run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Check(const testsupport::ProcResult& r, const char* what)
{
    if (r.status != 0)
        throw std::runtime_error(std::string(what) + " failed: " + r.err);
}

void Lpc(int rounds, size_t kib)
{
    testsupport::TempDir dir;
    birdwriter::Image image;
    image.Firmware(0, birdwriter::Pattern(kib * 1024, 7))
        .Firmware(0x7FFF8, {1, 2, 3, 4})
        .Info(99, "2.1.0", kSerialNumber, "Avolin")
        .Scramble(kKey);
    std::string path = dir.file("lpc.bird");
    std::string error;
    if (!image.Write(path, &error))
        throw std::runtime_error(error);

    printf("LPC recovery of %zu KiB at %u bit/s (%u bits a character)\n", kib, kRate, kBitsPerCharacter);
    printf("%6s %14s %14s %10s %8s\n", "round", "characters", "floor s", "wall s", "ratio");
    std::vector<double> walls, floors, ratios;
    for (int round = 1; round <= rounds; ++round) {
        std::string record = dir.file("lpc.record." + std::to_string(round));
        testsupport::ProcResult r;
        double wall;
        {
            testsupport::BootRomProcess rom(testsupport::BootRomProcess::LPC,
                                            {"--pace", std::to_string(kRate), "--serial-words", kKeyWords, "--record",
                                             record});
            testsupport::TempDir store;
            testsupport::RunOptions options;
            options.cwd = dir.path();
            options.timeoutSeconds = 600;
            wall = WallSeconds(
                [&] {
                    return testsupport::RunQuorvel({"-i", store.path(), "-U", "-t", "RECOVER", "-s", rom.where(), "-d",
                                                    kSerial, "-f", path},
                                                   options);
                },
                r);
            Check(r, "the LPC recovery");
            testsupport::AwaitRecordEvent(record, "lpc", "go 0 T");
            rom.Stop(SIGTERM);
        }
        unsigned long long fromHost = 0, toHost = 0;
        for (const auto& [seconds, text] : Events(record, "lpc"))
            sscanf(text.c_str(), "stopped: the line carried %llu bytes from the host and %llu", &fromHost, &toHost);
        double floor = static_cast<double>(fromHost + toHost) * kBitsPerCharacter / kRate;
        walls.push_back(wall);
        floors.push_back(floor);
        ratios.push_back(wall / floor);
        printf("%6d %14llu %14.3f %10.3f %8.3f\n", round, fromHost + toHost, floor, wall, wall / floor);
    }
    printf("median: floor %.3f s, wall %.3f s, ratio %.3f (target %.2f or less)\n\n", Median(floors), Median(walls),
           Median(ratios), kLpcTarget);
}

void Imx(int rounds, size_t kib)
{
    testsupport::TempDir dir;
    birdwriter::Image image;
    image.Loader(kImxLoaderAddress, birdwriter::Pattern(kImxLoaderBytes, 3))
        .StartAddress(kImxLoaderAddress)
        .Firmware(kImxFirmwareAddress, birdwriter::Pattern(kib * 1024, 4))
        .Info(99, "2.1.0", kSerialNumber, "Avolin");
    std::string path = dir.file("imx.bird");
    std::string error;
    if (!image.Write(path, &error))
        throw std::runtime_error(error);

    printf("i.MX recovery by HID: a %zu KiB loader, %zu KiB of firmware; seconds\n", kImxLoaderBytes / 1024, kib);
    printf("%6s %8s | %8s %12s | %10s %12s | %12s %10s %10s %8s\n", "round", "wall", "SDP", "status waits",
           "reconnect", "retry pause", "fingerprint", "link start", "transfer", "rest");
    std::map<std::string, std::vector<double>> columns;
    for (int round = 1; round <= rounds; ++round) {
        testsupport::TempDir hid, usb, nodes, store;
        std::string record = dir.file("imx.record." + std::to_string(round));
        std::string loaderRecord = dir.file("loader.record." + std::to_string(round));
        testsupport::BootRomProcess rom(testsupport::BootRomProcess::IMX,
                                        {"--hid-bus", hid.path(), "--usb-bus", usb.path(), "--loader-serial", kSerial,
                                         "--record", record, "--loader-arg=--record=" + loaderRecord,
                                         "--loader-arg=--restart-delay=0"});
        testsupport::RunOptions options;
        options.cwd = dir.path();
        options.timeoutSeconds = 600;
        options.env = {"LD_PRELOAD=" + testsupport::BootRomPreload(), "QUORVEL_HIDBUS_DIR=" + hid.path(),
                       "QUORVEL_USBBUS_DIR=" + usb.path(), std::string(LUMASTRIX_NODE_DIR_ENV) + "=" + nodes.path()};
        testsupport::ProcResult r;
        double wall = WallSeconds(
            [&] {
                return testsupport::RunQuorvel(
                    {"-i", store.path(), "-U", "-t", "RECOVER", "-s", "USB", "-d", kSerial, "-f", path}, options);
            },
            r);
        Check(r, "the i.MX recovery");
        testsupport::AwaitRecordEvent(loaderRecord, kSerial, "upgrade REBOOT");

        auto romEvents = Events(record, "imx");
        auto loader = Events(loaderRecord, kSerial);
        double sdp = First(romEvents, "jump ") - First(romEvents, "cmd ERROR_STATUS");
        // Every ERROR_STATUS and every WRITE_FILE ends with a read that waits
        // out its 100 ms after the last report.
        double statusWaits = static_cast<double>(Count(romEvents, "cmd ERROR_STATUS") + Count(romEvents, "cmd WRITE_FILE")) *
                             kStatusReadSeconds;
        double linkOpen = First(loader, "link 1 ");
        double reconnect = linkOpen;
        // The tries that found nothing, each followed by the pause.
        double partsWait = std::round(reconnect / kReconnectPauseSeconds) * kReconnectPauseSeconds;
        // The fingerprint is read on one connection to the loader, the
        // firmware sent on a second.
        double secondLink = First(loader, "link 2 ");
        double fingerprint = secondLink - linkOpen;
        double firstUpgrade = First(loader, "upgrade PREPARE");
        double linkStart = firstUpgrade - secondLink;
        double transfer = First(loader, "upgrade REBOOT") - firstUpgrade;
        double rest = wall - sdp - reconnect - fingerprint - linkStart - transfer;
        printf("%6d %8.3f | %8.3f %12.3f | %10.3f %12.3f | %12.3f %10.3f %10.3f %8.3f\n", round, wall, sdp,
               statusWaits, reconnect, partsWait, fingerprint, linkStart, transfer, rest);
        columns["wall"].push_back(wall);
        columns["sdp"].push_back(sdp);
        columns["status"].push_back(statusWaits);
        columns["reconnect"].push_back(reconnect);
        columns["parts"].push_back(partsWait);
        columns["fingerprint"].push_back(fingerprint);
        columns["link"].push_back(linkStart);
        columns["transfer"].push_back(transfer);
        columns["rest"].push_back(rest);
    }
    printf("%6s %8.3f | %8.3f %12.3f | %10.3f %12.3f | %12.3f %10.3f %10.3f %8.3f\n", "median",
           Median(columns["wall"]), Median(columns["sdp"]), Median(columns["status"]), Median(columns["reconnect"]),
           Median(columns["parts"]), Median(columns["fingerprint"]), Median(columns["link"]),
           Median(columns["transfer"]), Median(columns["rest"]));
}

int Inside(int rounds, size_t kib)
{
    Lpc(rounds, kib);
    Imx(rounds, kib);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    BenchArgs args{3, 256};
    if (!args.Parse(argc, argv, "bench_recovery"))
        return 2;
    if (args.inside)
        return BenchArgs::Inside("bench_recovery", [&] { return Inside(args.rounds, args.kib); });
    std::vector<std::string> command = {std::string(QUORVEL_SOURCE_DIR) + "/tools/netns/isolate"};
    std::vector<std::string> again = args.Again(testsupport::SelfPath());
    command.insert(command.end(), again.begin(), again.end());
    return BenchArgs::Exec(command, "bench_recovery");
}
