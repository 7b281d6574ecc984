// The update (-U) of the real binary against every virtual module fault
// switch that touches an update, on USB, over TCP/IP and through a router.
// Whatever the fault, a run ends in bounded time either with status 0, the
// firmware in the module's flash and the transfer recorded, or with status 1,
// one error line and nothing recorded: never a success for a module that did
// not get its firmware. Each transport's cells run side by side, a few at a
// time, inside one private network namespace.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "NetnsRun.h"
#include "UpgradeImage.h"
#include "UsbBus.h"
#include "VModuleProcess.h"
#include "lxusb_identity.h"
#include "testsupport.h"

using testsupport::ProcResult;
using testsupport::SplitLines;
using testsupport::TempDir;

namespace {

enum Outcome { FLASHED, REFUSED };

struct Cell {
    const char* fault;   // the module's fault switch, "" for none
    Outcome usb;
    Outcome tcpip;
    Outcome routed;      // the switch on the module behind the router
};

// 95 is the upgrade command (0x5F); its sub-commands 1 DATA, 3 PREPARE.
const Cell kCells[] = {
    {"", FLASHED, FLASHED, FLASHED},
    {"stray-byte", FLASHED, FLASHED, FLASHED},
    // Behind a router the router answers the address query.
    {"no-address-reply", REFUSED, REFUSED, FLASHED},
    {"drop-reply:95,1", REFUSED, REFUSED, REFUSED},
    {"drop-reply:95,3", REFUSED, REFUSED, REFUSED},
    // Each connection ends at its 30th frame: the loader start's and the
    // block retries' new connections carry the transfer through.
    {"drop-link:30", FLASHED, FLASHED, FLASHED},
    {"refuse-option:9,29", REFUSED, REFUSED, REFUSED},
    {"refuse-option:8,29", REFUSED, REFUSED, REFUSED},
    {"drop-option:9", REFUSED, REFUSED, REFUSED},
    {"late-reply:95,1500", REFUSED, REFUSED, REFUSED},
    {"wrong-length:95,2,1", REFUSED, REFUSED, REFUSED},
    {"drop-data:5", FLASHED, FLASHED, FLASHED},
    {"wrong-count:5", FLASHED, FLASHED, FLASHED},
    {"wrong-sum:2", FLASHED, FLASHED, FLASHED},
    {"wrong-sum:5", REFUSED, REFUSED, REFUSED},
    {"fail-prepare:1", REFUSED, REFUSED, REFUSED},
    {"fail-write:1", FLASHED, FLASHED, FLASHED},
    {"reboot-keeps-link", REFUSED, REFUSED, REFUSED},
    {"noise-at-data:5", FLASHED, FLASHED, FLASHED},
    {"drop-link-at-data:5", FLASHED, FLASHED, FLASHED},
};
constexpr size_t kCellCount = sizeof kCells / sizeof kCells[0];

// Cells run this many at a time: enough to keep the matrix short, few enough
// that a loaded machine answers within the protocol's reply time.
const char* const kParallel = "4";
// A run still going after this is a hang (the script's guard; the bounds the
// update itself keeps are far shorter).
const char* const kHangGuardSeconds = "120";
// ... and the whole matrix of a transport.
const int kMatrixSeconds = 600;

std::string Hex8(uint32_t value)
{
    char text[9];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

uint32_t CellSerial(size_t cell)
{
    return 0xFA000 + static_cast<uint32_t>(cell);
}

uint32_t RouterSerial(size_t cell)
{
    return 0xEB000 + static_cast<uint32_t>(cell);
}

// Runs "SERIAL [ROUTER]" lines, kParallel at a time: Quorvel -U with the
// cell's image and a store of its own, its output, errors and status in
// files named after the serial number.
const char* const kCellScript = R"SH(Q=$1 P=$2 B=$3 D=$4 G=$5 N=$6 NODES=$7
cell() {
  S=$1; R=$2
  set -- -i "$D/store-$S" -u http://127.0.0.1:1/cgi/u -U -d "$S" -f "$D/$S.bird"
  [ -n "$R" ] && set -- "$@" -r "$R"
  env LD_PRELOAD="$P" QUORVEL_USBBUS_DIR="$B" "$NODES=$B" timeout -s KILL "$G" "$Q" "$@" \
    > "$D/$S.out" 2> "$D/$S.err"
  echo $? > "$D/$S.rc"
}
while read -r S R; do
  while [ "$(jobs -rp | wc -l)" -ge "$N" ]; do wait -n; done
  cell "$S" "$R" &
done < "$D/cells"
wait
)SH";

// What a run wrote on standard error but the reasons a firmware block was
// tried again ("NETWORK: ..." lines, written whatever the debug mask).
std::vector<std::string> ErrorLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(text))
        if (!line.empty() && line.rfind("NETWORK: ", 0) != 0)
            lines.push_back(line);
    return lines;
}

class FaultMatrix : public ::testing::Test {
protected:
    // The virtual module options common to every module of a transport.
    static std::vector<std::string> ModuleOptions(uint32_t serial, const std::string& dump)
    {
        return {"--serial", Hex8(serial), "--model", "13", "--heartbeat", "0", "--restart-delay", "100",
                "--next-version", "2.17.0", "--next-build", "42", "--flash-dump", dump};
    }
    static void AddFault(std::vector<std::string>& args, const Cell& cell)
    {
        if (*cell.fault)
            args.insert(args.end(), {"--fault", cell.fault});
    }
    // The cells' images and the list of cells the script runs.
    void PrepareCells(bool routed)
    {
        std::string cells;
        for (size_t i = 0; i < kCellCount; ++i) {
            testsupport::WriteImage(dir_.file(Hex8(CellSerial(i)) + ".bird"),
                                    testsupport::TwoBlockImage(CellSerial(i)));
            cells += Hex8(CellSerial(i)) + (routed ? " " + Hex8(RouterSerial(i)) : "") + "\n";
        }
        testsupport::WriteFile(dir_.file("cells"), cells);
    }
    std::vector<std::string> Script(const std::string& bus)
    {
        return {"/bin/bash", "-c", kCellScript, "bash", QUORVEL_BIN, testsupport::UsbBusPreload(), bus, dir_.path(),
                kHangGuardSeconds, kParallel, LUMASTRIX_NODE_DIR_ENV};
    }
    // Every cell ended as its row says, within the bounds, and a success is
    // never claimed for a module that did not get its firmware.
    void ExpectOutcomes(Outcome Cell::*outcome)
    {
        for (size_t i = 0; i < kCellCount; ++i) {
            const Cell& cell = kCells[i];
            std::string serial = Hex8(CellSerial(i));
            SCOPED_TRACE(std::string("fault \"") + cell.fault + "\" on " + serial);
            std::string rc = testsupport::ReadFile(dir_.file(serial + ".rc"));
            std::vector<std::string> errors = ErrorLines(testsupport::ReadFile(dir_.file(serial + ".err")));
            std::string recorded = testsupport::Attribute(
                dir_.file("store-" + serial + "/quorvel/" + serial + "/.settings"), "LATEST_TRANSFER");
            if (cell.*outcome == FLASHED) {
                EXPECT_EQ(rc, "0\n");
                EXPECT_EQ(errors, std::vector<std::string>{});
                testsupport::ExpectFlashed(dir_.file(serial + ".flash"));
                EXPECT_EQ(recorded, dir_.file(serial + ".bird"));
            } else {
                EXPECT_EQ(rc, "1\n") << "137 is the hang guard";
                EXPECT_EQ(errors.size(), 1u) << "one error line: " << ::testing::PrintToString(errors);
                EXPECT_EQ(recorded, "(absent)");
            }
        }
    }

    TempDir dir_;
    TempDir bus_;
};

TEST_F(FaultMatrix, OnUsb)
{
    std::vector<std::string> args = {"--usb-bus", bus_.path()};
    for (size_t i = 0; i < kCellCount; ++i) {
        if (i > 0)
            args.push_back("--module");
        std::vector<std::string> module = ModuleOptions(CellSerial(i), dir_.file(Hex8(CellSerial(i)) + ".flash"));
        args.insert(args.end(), module.begin(), module.end());
        args.insert(args.end(), {"--address", "6", "--tcp", "off", "--usb", "on"});
        AddFault(args, kCells[i]);
    }
    testsupport::VModuleProcess program(args);
    PrepareCells(false);
    ProcResult r = testsupport::RunInNamespace("", Script(bus_.path()), kMatrixSeconds);
    if (r.status == testsupport::kNamespacesUnavailable)
        GTEST_SKIP() << "private network namespaces are unavailable";
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectOutcomes(&Cell::usb);
}

TEST_F(FaultMatrix, OverTcpip)
{
    std::string host = testsupport::VModuleBinary() + " --discovery 10.77.0.2";
    for (size_t i = 0; i < kCellCount; ++i) {
        if (i > 0)
            host += " --module";
        std::vector<std::string> module = ModuleOptions(CellSerial(i), dir_.file(Hex8(CellSerial(i)) + ".flash"));
        module.insert(module.end(), {"--address", "6", "--tcp", "10.77.0.2:0"});
        AddFault(module, kCells[i]);
        for (const std::string& word : module)
            host += " " + word;
    }
    PrepareCells(false);
    // An empty bus: the USB half of each look-up finds nothing.
    ProcResult r = testsupport::RunInNamespace(host, Script(bus_.path()), kMatrixSeconds);
    if (r.status == testsupport::kNamespacesUnavailable)
        GTEST_SKIP() << "private network namespaces are unavailable";
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectOutcomes(&Cell::tcpip);
}

TEST_F(FaultMatrix, ThroughARouter)
{
    // One router per cell: a fault that drops or garbles the router's link
    // must not reach the other cells.
    std::vector<std::string> args = {"--usb-bus", bus_.path()};
    for (size_t i = 0; i < kCellCount; ++i) {
        if (i > 0)
            args.push_back("--module");
        args.insert(args.end(), {"--serial", Hex8(RouterSerial(i)), "--model", "13", "--address", "16",
                                 "--heartbeat", "0", "--tcp", "off", "--usb", "on", "--module"});
        std::vector<std::string> module = ModuleOptions(CellSerial(i), dir_.file(Hex8(CellSerial(i)) + ".flash"));
        args.insert(args.end(), module.begin(), module.end());
        args.insert(args.end(), {"--parent", Hex8(RouterSerial(i)), "--address", "4"});
        AddFault(args, kCells[i]);
    }
    testsupport::VModuleProcess program(args);
    PrepareCells(true);
    ProcResult r = testsupport::RunInNamespace("", Script(bus_.path()), kMatrixSeconds);
    if (r.status == testsupport::kNamespacesUnavailable)
        GTEST_SKIP() << "private network namespaces are unavailable";
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectOutcomes(&Cell::routed);
}

}  // namespace
