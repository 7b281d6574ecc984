// Recovery through the boot ROM by the real binary: -N reads a processor's
// fingerprint and -U -t RECOVER brings its firmware back, against the boot
// ROM stand-ins of sim/bootrom. An LPC17xx answers in-system programming on
// a pseudo-terminal: its flash dump and its command record show what was
// programmed. An i.MX RT1050 speaks the serial download protocol on a
// pseudo-terminal or as a HID device; the recovery loader it starts is a
// virtual module on the virtual USB bus, whose flash dump shows the
// firmware. The update server maps fingerprints to devices and builds.
// quorvel-test: serial

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "BootRomProcess.h"
#include "HistoryLines.h"
#include "RecordWait.h"
#include "UpdateServerProcess.h"
#include "VModuleFlash.h"
#include "VModuleRecord.h"
#include "lxusb_identity.h"
#include "QuorvelOutput.h"
#include "hidbus_control.h"
#include "testsupport.h"

using testsupport::BootRomProcess;
using testsupport::OutputLines;
using testsupport::ProcResult;
using testsupport::SplitLines;
using testsupport::TempDir;

namespace {

const char* const NO_SERVER = "http://127.0.0.1:1/cgi/u";
const char* const SERIAL = "40F5849A";
const uint32_t kSerial = 0x40F5849A;
const uint32_t kFlashSize = 0x80000;

// The LPC's device serial number: its fingerprint, and the key its
// recovery image is scrambled with.
const birdwriter::Key kLpcKey = {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978};
const char* const LPC_WORDS = "12345678,9ABCDEF0,0F1E2D3C,4B5A6978";
const char* const LPC_FINGERPRINT = "[ 12345678 9ABCDEF0 0F1E2D3C 4B5A6978 ]";
// What the i.MX's recovery loader reports.
const char* const IMX_WORDS = "0A1B2C3D,00000001,DEADBEEF,12345678";
const char* const IMX_FINGERPRINT = "[ 0A1B2C3D 00000001 DEADBEEF 12345678 ]";

std::string Text(const birdwriter::Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::string WriteImage(const std::string& path, const birdwriter::Image& image)
{
    std::string error;
    EXPECT_TRUE(image.Write(path, &error)) << error;
    return path;
}

// An LPC recovery image: two firmware blocks, then the 8-byte block (a load
// address and one word) that ends them and is not programmed; scrambled for
// the chip's fingerprint.
birdwriter::Image LpcImage()
{
    birdwriter::Image image;
    image.Firmware(0x0, birdwriter::Pattern(5000, 2))
        .Firmware(0x2000, birdwriter::Pattern(300, 3))
        .Firmware(0x7FFF8, {0xDE, 0xAD, 0xBE, 0xEF})
        .Info(99, "2.1.0", kSerial, "Avolin")
        .Scramble(kLpcKey);
    return image;
}

// The flash after LpcImage went in: the blocks in the clear, everything else
// erased (the tail of each block's last copy too).
std::string LpcFlashAfterRecovery()
{
    std::string flash(kFlashSize, '\xFF');
    flash.replace(0x0, 5000, Text(birdwriter::Pattern(5000, 2)));
    flash.replace(0x2000, 300, Text(birdwriter::Pattern(300, 3)));
    return flash;
}

// What an i.MX recovery shows for ImxImage's firmware after its first lines.
const std::vector<std::string> kImxTransferLines = {
    "Transferring firmware block 1 of 2, 3004 bytes",
    "Transferring firmware block 2 of 2, 504 bytes",
    "Transferred 2 blocks, 3508 total bytes",
    "Update time: N sec",
};

std::vector<std::string> Expect(std::vector<std::string> first, const std::vector<std::string>& rest)
{
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

// An i.MX image: a loader in RAM at 0x20000000 (so that 0x20000400, where a
// loader without a start address starts, lies in it), and firmware blocks
// when given.
birdwriter::Image ImxImage(uint32_t serial, uint32_t build, bool firmware, uint32_t start = 0)
{
    birdwriter::Image image;
    image.Loader(0x20000000, birdwriter::Pattern(2500, 1));
    if (start != 0)
        image.StartAddress(start);
    if (firmware)
        image.Firmware(0x60000000, birdwriter::Pattern(3000, 4)).Firmware(0x60010000, birdwriter::Pattern(500, 5));
    image.Info(build, "2.1.0", serial, "Avolin");
    return image;
}

// The events of a record that begin with the prefix, the prefix removed.
std::vector<std::string> Events(const std::string& record, const std::string& who, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& e : testsupport::RecordEvents(record, who))
        if (e.rfind(prefix, 0) == 0)
            found.push_back(e.substr(prefix.size()));
    return found;
}

class Recovery : public ::testing::Test {
protected:
    // Quorvel with the virtual HID and USB buses in front of hidapi and
    // libusb, no kernel driver nodes, and the test's directory as its
    // working directory (so the port "USB" names no file).
    testsupport::RunOptions Options() const
    {
        testsupport::RunOptions options;
        options.cwd = dir_.path();
        options.env = {"LD_PRELOAD=" + testsupport::BootRomPreload(), "QUORVEL_HIDBUS_DIR=" + hid_.path(),
                       "QUORVEL_USBBUS_DIR=" + usb_.path(), std::string(LUMASTRIX_NODE_DIR_ENV) + "=" + nodes_.path()};
        return options;
    }
    ProcResult Quorvel(const std::vector<std::string>& args, const std::string& server = NO_SERVER)
    {
        std::vector<std::string> argv = {"-i", store_.path(), "-u", server};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::RunQuorvel(argv, Options());
    }
    std::vector<std::string> LpcArgs(const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args = {"--serial-words", LPC_WORDS, "--record", record(), "--flash-dump", dump()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // The i.MX stand-in by HID (or by its UART with line), its loader
    // recording and dumping its flash, and quick to come back from REBOOT.
    std::vector<std::string> ImxArgs(bool line, const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args = {"--usb-bus", usb_.path(), "--fingerprint", IMX_WORDS, "--record", record(),
                                         "--loader-arg=--record=" + loaderRecord(),
                                         "--loader-arg=--flash-dump=" + dump(), "--loader-arg=--restart-delay=100"};
        if (line)
            args.push_back("--line");
        else
            args.insert(args.end(), {"--hid-bus", hid_.path()});
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // The port Quorvel names for the stand-in.
    static std::string Port(const BootRomProcess& rom, bool line) { return line ? rom.where() : "USB"; }
    // An update server tree of the images given (paths below the tree), with
    // the fingerprints file when lines are given; its path.
    std::string Tree(const std::vector<std::pair<std::string, birdwriter::Image>>& images,
                     const std::string& fingerprints = "")
    {
        std::string root = dir_.file("tree");
        for (const auto& [path, image] : images) {
            std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
            WriteImage(root + "/" + path, image);
        }
        if (!fingerprints.empty())
            testsupport::WriteFile(root + "/fingerprints", fingerprints);
        return root;
    }
    void ExpectImxFingerprint(bool line);

    std::string record() const { return dir_.file("rom.record"); }
    std::string loaderRecord() const { return dir_.file("loader.record"); }
    std::string dump() const { return dir_.file("flash.dump"); }
    std::string image(const std::string& name) const { return dir_.file(name); }
    std::string store() const { return store_.path(); }

    TempDir dir_;
    TempDir store_;
    TempDir hid_;
    TempDir usb_;
    TempDir nodes_;
};

// ---------------------------------------------------------------------------
// Fingerprints

TEST_F(Recovery, FingerprintOfAnLpcComesFromItsBootRomWithOrWithoutAnImageNamed)
{
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-f", "unused.bird"}}) {
        SCOPED_TRACE(extra.empty() ? "no image" : "an image named");
        testsupport::WriteFile(record(), "");
        BootRomProcess rom(BootRomProcess::LPC, LpcArgs());
        ProcResult r = Quorvel([&] {
            std::vector<std::string> args = {"-N", "-s", rom.where()};
            args.insert(args.end(), extra.begin(), extra.end());
            return args;
        }());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(OutputLines(r.out), std::vector<std::string>{LPC_FINGERPRINT});
        EXPECT_EQ(Events(record(), "lpc", "cmd "), std::vector<std::string>{"N"});
    }
}

TEST_F(Recovery, NoAnswerFromEitherFamilyIsReportedOnlyAfterTheImxAttempt)
{
    BootRomProcess rom(BootRomProcess::LPC, LpcArgs({"--fault", "silent"}));
    // With a recovery image at hand the i.MX attempt gets as far as the line.
    testsupport::UpdateServerProcess server(Tree({{"DEADDEAD/7.bird", ImxImage(0xDEADDEAD, 7, false)}}));
    ProcResult r = Quorvel({"-N", "-s", rom.where()}, server.url());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(OutputLines(r.out), std::vector<std::string>{});
    EXPECT_EQ(r.err, "Got no response from chip\n");
    // The line heard the LPC's "?" first, then the i.MX status requests.
    std::string heard;
    for (const std::string& bytes : Events(record(), "lpc", "heard "))
        heard += bytes;
    EXPECT_EQ(heard.rfind("?", 0), 0u) << heard;
    EXPECT_NE(heard.find("\\x05\\x05"), std::string::npos) << heard;

    r = Quorvel({"-N", "-s", dir_.file("no-such-port")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Got no response from chip\n");
}

// The i.MX boot ROM by HID or by its UART: the default recovery image comes
// from the server the first time and from the store after; the loader reports
// the fingerprint and is reset, so the chip is back in its ROM.
void Recovery::ExpectImxFingerprint(bool line)
{
    BootRomProcess rom(BootRomProcess::IMX, ImxArgs(line));
    std::string tree = Tree({{"DEADDEAD/7.bird", ImxImage(0xDEADDEAD, 7, false)}});
    testsupport::UpdateServerProcess server(tree);
    ProcResult r = Quorvel({"-N", "-s", Port(rom, line)}, server.url());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(OutputLines(r.out), std::vector<std::string>{IMX_FINGERPRINT});
    // No start address in the image: the loader starts at 0x20000400.
    EXPECT_EQ(Events(record(), "imx", "jump "), std::vector<std::string>{"20000400: loader started as DEADDEAD"});
    // The loader notes the reset after it has answered it, so the note may
    // come after Quorvel has ended.
    EXPECT_TRUE(testsupport::AwaitRecordEvent(loaderRecord(), "DEADDEAD",
                                              "reset: the processor goes back to its boot ROM"));
    EXPECT_TRUE(testsupport::AwaitRecordEvent(record(), "imx", "loader ended with status 0: back in the boot ROM"));
    EXPECT_TRUE(testsupport::Contains(SplitLines(testsupport::ReadFile(store() + "/quorvel/DEADDEAD/.settings")),
                                      "LATEST_DOWNLOAD=7.bird"));

    r = Quorvel({"-N", "-s", Port(rom, line)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(OutputLines(r.out), std::vector<std::string>{IMX_FINGERPRINT});
    EXPECT_EQ(Events(record(), "imx", "jump ").size(), 2u);
}

TEST_F(Recovery, FingerprintOfAnImxByHid)
{
    ExpectImxFingerprint(false);
}

TEST_F(Recovery, FingerprintOfAnImxByUart)
{
    ExpectImxFingerprint(true);
}

// ---------------------------------------------------------------------------
// LPC recovery

TEST_F(Recovery, AnLpcIsErasedAndProgrammedWithItsUnscrambledFirmwareAndStarted)
{
    // -o asks for another rate; the chip is programmed at the rate its boot
    // ROM synchronised at in the fingerprint step, where any other reaches
    // it as noise.
    BootRomProcess rom(BootRomProcess::LPC, LpcArgs());
    std::string tree = Tree({{"40F5849A/99.bird", LpcImage()}}, "12345678 9ABCDEF0 0F1E2D3C 4B5A6978 40F5849A 99\n");
    testsupport::UpdateServerProcess server(tree);
    ProcResult r = Quorvel({"-U", "-t", "RECOVER", "-s", rom.where(), "-o", "9600"}, server.url());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The 8-byte block is not programmed, and the count shown is one less
    // than the firmware blocks.
    EXPECT_EQ(OutputLines(r.out), (std::vector<std::string>{
                                "Recovering firmware with build: 99",
                                "Downloading firmware build 99",
                                "Retrieving build 99",
                                "Validating build 99 with server",
                                "Build 99 is valid",
                                "Transferring firmware block 1 of 2, 5000 bytes",
                                "Transferring firmware block 2 of 2, 300 bytes",
                                "Transferred 2 blocks, 5300 total bytes",
                                "Rebooting Device",
                                "Update time: N sec",
                            }));
    ASSERT_TRUE(testsupport::AwaitRecordEvent(record(), "lpc", "go 0 T"));
    EXPECT_EQ(Events(record(), "lpc", "cmd "), (std::vector<std::string>{
                                                    "N", "U 23130", "P 0 29", "E 0 29", "A 0",
                                                    "W 268439552 4096", "P 0 0", "C 0 268439552 4096",
                                                    "W 268439552 1024", "P 1 1", "C 4096 268439552 1024",
                                                    "W 268439552 512", "P 2 2", "C 8192 268439552 512",
                                                    "A 1", "G 0 T",
                                                }));
    EXPECT_EQ(Events(record(), "lpc", "noise").size(), 0u);
    EXPECT_TRUE(testsupport::ReadFile(dump()) == LpcFlashAfterRecovery()) << "flash differs";
    // The device the server named, in the history with its download.
    EXPECT_EQ(testsupport::HistoryLines(store() + "/quorvel/Quorvel.log"),
              (std::vector<std::string>{"40F5849A\tdownload\t99\tok\t", "40F5849A\trecover\t99\tok\t"}));
}

TEST_F(Recovery, AnLpcRecoveryThatFailsSaysSoOnceAndLeavesTheChipInItsRom)
{
    std::string path = WriteImage(image("lpc.bird"), LpcImage());
    struct Case {
        const char* fault;
        int status;
        const char* error;   // the one error line, or empty
    } cases[] = {
        // Two resends within one RAM write are survived, a third is not.
        {"resend:2,2", 0, ""},
        {"resend:2,3", 1, "Failed to transfer firmware"},
        {"refuse:C,9", 1, "Failed to transfer firmware"},
        // With echo on the result 10 (COMPARE_ERROR) is a failure, not a 0.
        {"refuse:E,10", 1, "Failed to transfer firmware"},
        // Echo that does not come back on: the chip was never started.
        {"echo-stays-off", 1, "Recovery Error transfering data to device ==> [2, aErrParam]"},
        // No fingerprint: nothing was started, so no update time either.
        {"silent", 1, "Could not get Device Identifier"},
        {"wrong-sync", 1, "Could not get Device Identifier"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        testsupport::WriteFile(record(), "");
        BootRomProcess rom(BootRomProcess::LPC, LpcArgs({"--fault", c.fault}));
        ProcResult r = Quorvel({"-U", "-t", "RECOVER", "-s", rom.where(), "-d", SERIAL, "-f", path});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.status == 0 ? "" : std::string(c.error) + "\n");
        std::vector<std::string> lines = OutputLines(r.out);
        bool identified = std::string(c.error) != "Could not get Device Identifier";
        EXPECT_EQ(!lines.empty() && lines.back() == "Update time: N sec", identified) << r.out;
        if (c.status == 0) {
            EXPECT_TRUE(testsupport::AwaitRecordEvent(record(), "lpc", "go 0 T"));
        } else {
            rom.Stop(SIGTERM);
            EXPECT_EQ(Events(record(), "lpc", "go ").size(), 0u);
        }
    }
}

TEST_F(Recovery, AnLpcRecoveryOnATerminalShowsItsProgress)
{
    BootRomProcess rom(BootRomProcess::LPC, LpcArgs());
    std::string path = WriteImage(image("lpc.bird"), LpcImage());
    testsupport::RunOptions options = Options();
    options.onPty = true;
    ProcResult r = testsupport::RunQuorvel(
        {"-i", store(), "-U", "-t", "RECOVER", "-s", rom.where(), "-d", SERIAL, "-f", path}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    // Block 1 in its second step, then its end.
    EXPECT_NE(r.out.find("] ( 81% ) "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] (100% ) "), std::string::npos) << r.out;
}

// Each run meets a freshly reset chip: a boot ROM stays synchronised until
// the processor is reset, and answers no second synchronisation.
TEST_F(Recovery, AChipTheServerDoesNotKnowOrAGenericImageIsNotRecovered)
{
    {
        BootRomProcess rom(BootRomProcess::LPC, LpcArgs());
        testsupport::UpdateServerProcess server(Tree({{"40F5849A/99.bird", LpcImage()}}));
        ProcResult r = Quorvel({"-U", "-t", "RECOVER", "-s", rom.where(), "-l", "bench 3"}, server.url());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Failed to retrieve recovery information from Veltrane server\n");
        EXPECT_EQ(testsupport::HistoryLines(store() + "/quorvel/Quorvel.log"),
                  std::vector<std::string>{"00000000\trecover\t-\tfailed\tbench 3"});
    }
    BootRomProcess rom(BootRomProcess::LPC, LpcArgs());
    birdwriter::Image generic = LpcImage();
    generic.SerialOffsets(0x10, 0x40);
    std::string path = WriteImage(image("generic.bird"), generic);
    ProcResult r = Quorvel({"-U", "-t", "RECOVER", "-s", rom.where(), "-d", SERIAL, "-f", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Quorvel does not support offline recovery\n");
    EXPECT_EQ(Events(record(), "lpc", "cmd W").size(), 0u);
}

// A server that sends its answer a byte every 0.9 s is given up after the
// request's deadline: the recovery fails with one line instead of waiting.
TEST_F(Recovery, AServerThatTricklesItsAnswerIsGivenUp)
{
    BootRomProcess rom(BootRomProcess::LPC, LpcArgs());
    std::string tree = Tree({{"40F5849A/99.bird", LpcImage()}}, "12345678 9ABCDEF0 0F1E2D3C 4B5A6978 40F5849A 99\n");
    testsupport::UpdateServerProcess server(tree, {"--trickle", "fix=900"});
    ProcResult r = Quorvel({"-U", "-t", "RECOVER", "-s", rom.where()}, server.url());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to retrieve recovery information from Veltrane server\n");
    EXPECT_EQ(Events(record(), "lpc", "cmd W").size(), 0u);
}

// ---------------------------------------------------------------------------
// i.MX recovery

// The fingerprint step starts the loader of the default recovery image; the
// firmware of the device's build goes to that loader, found again on USB.
TEST_F(Recovery, AnImxTakesItsFirmwareThroughTheRecoveryLoaderStartedByHid)
{
    BootRomProcess rom(BootRomProcess::IMX, ImxArgs(false));
    std::string tree = Tree({{"DEADDEAD/7.bird", ImxImage(0xDEADDEAD, 7, false)},
                             {"40F5849A/99.bird", ImxImage(kSerial, 99, true)}},
                            "0A1B2C3D 00000001 DEADBEEF 12345678 40F5849A 99\n");
    testsupport::UpdateServerProcess server(tree);
    ProcResult r = Quorvel({"-U", "-t", "RECOVER", "-s", "USB"}, server.url());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(OutputLines(r.out), Expect({"Recovering firmware with build: 99", "Downloading firmware build 99",
                                          "Retrieving build 99", "Validating build 99 with server", "Build 99 is valid"},
                                         kImxTransferLines));
    ASSERT_TRUE(testsupport::AwaitRecordEvent(loaderRecord(), "DEADDEAD", "upgrade REBOOT"));
    testsupport::FlashDump flash = testsupport::ReadFlashDump(dump());
    EXPECT_EQ(flash.flash.At(0x60000000, 3000), Text(birdwriter::Pattern(3000, 4)));
    EXPECT_EQ(flash.flash.At(0x60010000, 500), Text(birdwriter::Pattern(500, 5)));
    // The loader was not reset between the fingerprint and the transfer.
    EXPECT_FALSE(testsupport::Contains(testsupport::RecordEvents(loaderRecord(), "DEADDEAD"), "reset"));
}

// With the device's own image given, its loader is started (at the image's
// start address) and looked for under the device's serial number.
TEST_F(Recovery, AnImxTakesItsFirmwareThroughItsOwnLoaderStartedByUart)
{
    BootRomProcess rom(BootRomProcess::IMX, ImxArgs(true, {"--loader-serial", SERIAL}));
    std::string path = WriteImage(image("own.bird"), ImxImage(kSerial, 99, true, 0x20000000));
    ProcResult r = Quorvel({"-U", "-t", "RECOVER", "-s", rom.where(), "-d", SERIAL, "-f", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(OutputLines(r.out), Expect({"Recovering from Birdfile: " + path}, kImxTransferLines));
    EXPECT_EQ(Events(record(), "imx", "jump "), std::vector<std::string>{"20000000: loader started as 40F5849A"});
    ASSERT_TRUE(testsupport::AwaitRecordEvent(loaderRecord(), SERIAL, "upgrade REBOOT"));
    EXPECT_EQ(testsupport::ReadFlashDump(dump()).flash.At(0x60000000, 3000), Text(birdwriter::Pattern(3000, 4)));
}

// A loader that shows itself as DEADDEAD is found also when the device's
// serial number is given.
TEST_F(Recovery, AnImxLoaderUnderTheDefaultSerialNumberIsFoundWhenTheDevicesIsGiven)
{
    BootRomProcess rom(BootRomProcess::IMX, ImxArgs(false));
    std::string path = WriteImage(image("own.bird"), ImxImage(kSerial, 99, true));
    ProcResult r = Quorvel({"-U", "-t", "RECOVER", "-s", "USB", "-d", SERIAL, "-f", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(OutputLines(r.out), Expect({"Recovering from Birdfile: " + path}, kImxTransferLines));
    ASSERT_TRUE(testsupport::AwaitRecordEvent(loaderRecord(), "DEADDEAD", "upgrade REBOOT"));
}

// Whatever the boot ROM or the recovery loader it starts does wrong, a
// recovery ends with the firmware in flash and status 0, or with one error
// line, status 1 and a failed history line: never a success for a chip that
// did not get its firmware.
TEST_F(Recovery, AnImxRecoveryEndsWithItsFirmwareOrOneLineWhateverTheBootRomOrItsLoaderDo)
{
    std::string path = WriteImage(image("own.bird"), ImxImage(kSerial, 99, true));
    struct Cell {
        std::vector<std::string> faults;   // the stand-in's options
        bool flashed;
        const char* build = "99";           // in the history line: "-" when the image was never reached
    } cells[] = {
        {{}, true},
        {{"--fault", "silent"}, false, "-"},
        {{"--fault", "wrong-completion"}, false, "-"},
        {{"--fault", "talk-during-data:2"}, false, "-"},
        // The recovery loader's own faults, as a module's loader has them.
        {{"--loader-arg=--fault=drop-data:5"}, true},
        {{"--loader-arg=--fault=noise-at-data:5"}, true},
        {{"--loader-arg=--fault=drop-link-at-data:5"}, true},
        {{"--loader-arg=--fault=wrong-sum:5"}, false},
        {{"--loader-arg=--fault=fail-prepare:1"}, false},
        {{"--loader-arg=--fault=reboot-keeps-link"}, false},
    };
    for (const Cell& cell : cells) {
        std::string what = cell.faults.empty() ? "no fault" : cell.faults.back();
        SCOPED_TRACE(what);
        std::filesystem::remove(dump());
        std::filesystem::remove(store() + "/quorvel/Quorvel.log");
        std::vector<std::string> errors;
        {
            BootRomProcess rom(BootRomProcess::IMX, ImxArgs(false, cell.faults));
            ProcResult r = Quorvel({"-U", "-t", "RECOVER", "-s", "USB", "-d", SERIAL, "-f", path});
            EXPECT_EQ(r.status, cell.flashed ? 0 : 1) << r.err;
            for (const std::string& line : SplitLines(r.err))
                if (!line.empty() && line.rfind("NETWORK: ", 0) != 0)
                    errors.push_back(line);
        }
        EXPECT_EQ(errors.size(), cell.flashed ? 0u : 1u) << ::testing::PrintToString(errors);
        std::vector<std::string> history = testsupport::HistoryLines(store() + "/quorvel/Quorvel.log");
        EXPECT_EQ(history, std::vector<std::string>{std::string(SERIAL) + "\trecover\t" + cell.build + "\t" +
                                                    (cell.flashed ? "ok" : "failed") + "\t"});
        if (cell.flashed) {
            testsupport::FlashDump flash = testsupport::ReadFlashDump(dump());
            EXPECT_EQ(flash.flash.At(0x60000000, 3000), Text(birdwriter::Pattern(3000, 4)));
            EXPECT_EQ(flash.flash.At(0x60010000, 500), Text(birdwriter::Pattern(500, 5)));
        }
    }
}

TEST_F(Recovery, AnImxBootRomThatMisbehavesStartsNoLoader)
{
    std::string tree = Tree({{"DEADDEAD/7.bird", ImxImage(0xDEADDEAD, 7, false)}});
    testsupport::UpdateServerProcess server(tree);
    for (const char* fault : {"silent", "wrong-completion", "talk-during-data:2"}) {
        SCOPED_TRACE(fault);
        testsupport::WriteFile(record(), "");
        BootRomProcess rom(BootRomProcess::IMX, ImxArgs(false, {"--fault", fault}));
        ProcResult r = Quorvel({"-N", "-s", "USB"}, server.url());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Got no response from chip\n");
        EXPECT_EQ(Events(record(), "imx", "jump ").size(), 0u);
    }
}

TEST_F(Recovery, AnImxFingerprintWithAnImageButNoSerialNumberIsRefused)
{
    BootRomProcess rom(BootRomProcess::IMX, ImxArgs(false));
    std::string path = WriteImage(image("own.bird"), ImxImage(kSerial, 99, false));
    ProcResult r = Quorvel({"-N", "-s", "USB", "-f", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Add serial number or remove the bird filename to use a default recovery image.\n"
              "Got no response from chip\n");
    EXPECT_EQ(Events(record(), "imx", "cmd ").size(), 0u);
}


// ---------------------------------------------------------------------------
// -e, and devices this user may not open

TEST_F(Recovery, EchoShowsTheBootRomLinesBytesOnStandardError)
{
    BootRomProcess rom(BootRomProcess::LPC, LpcArgs());
    ProcResult r = Quorvel({"-N", "-s", rom.where(), "-e", "on"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(OutputLines(r.out), std::vector<std::string>{LPC_FINGERPRINT});
    std::vector<std::string> lines = SplitLines(r.err);
    // The handshake as it went over the line: what was sent, what came back.
    ASSERT_GE(lines.size(), 4u) << r.err;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"> ?", "< Synchronized\\r\\n", "> Synchronized\\r\\n",
                                        "< Synchronized\\r\\n"}));
    for (const std::string& line : lines)
        EXPECT_TRUE(line.rfind("> ", 0) == 0 || line.rfind("< ", 0) == 0) << line;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "> N\\r\\n"), lines.end()) << r.err;
}

// Root opens everything: Quorvel runs as nobody, in the test's own network
// namespace, against nodes that belong to root.
class RecoveryWithoutPermission : public Recovery {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run Quorvel as another user";
        for (const std::string& dir : {dir_.path(), hid_.path(), usb_.path(), nodes_.path()})
            ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(chmod(store().c_str(), 0777), 0);
    }
    ProcResult QuorvelAsNobody(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         QUORVEL_BIN, "-i", store(), "-u", NO_SERVER};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::Run(argv, Options());
    }
};

const char* const UDEV_POINTER = ": install the udev rules that come with Quorvel (man Quorvel, PERMISSIONS)\n";

TEST_F(RecoveryWithoutPermission, ASerialPortIsNamedInsteadOfNoResponse)
{
    std::string port = dir_.file("ttyS9");
    testsupport::WriteFile(port, "");
    ASSERT_EQ(chmod(port.c_str(), 0600), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-N", "-s", port}, {"-U", "-t", "RECOVER", "-s", port, "-d", SERIAL}}) {
        SCOPED_TRACE(args[0]);
        ProcResult r = QuorvelAsNobody(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "No permission to open " + port + " (a serial port)" + UDEV_POINTER);
        EXPECT_EQ(OutputLines(r.out), std::vector<std::string>{});
    }
}

TEST_F(RecoveryWithoutPermission, AHidBootRomIsNamedInsteadOfNoResponse)
{
    // The device's socket (its node) belongs to root: nobody may not connect.
    int listener = hidbus::ListenDevice(hid_.path(), "imx");
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(hidbus::WriteDevice(hid_.path(), "imx", "vendor = 0x1FC9\nproduct = 0x0130\n"));
    ProcResult r = QuorvelAsNobody({"-N", "-s", "USB"});
    close(listener);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No permission to open " + hidbus::SocketPath(hid_.path(), "imx") + " (a boot ROM on USB HID)" +
                         UDEV_POINTER);
}

}  // namespace
