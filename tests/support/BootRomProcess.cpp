/*
 * Starts one of the two boot ROM programs under sim/bootrom as a BackgroundProcess and blocks
 * until it announces itself. The constructor expects a first line beginning "line " or "hid ",
 * keeps the text after its first space as where(), then expects the line "ready". Any other first
 * line, or a second line other than "ready", kills the program and throws with its error output.
 * The destructor asks it to end with SIGTERM and falls back to SIGKILL.
 */
#include "BootRomProcess.h"

#include <signal.h>

#include <stdexcept>

#include "UsbBus.h"

namespace testsupport {

namespace {

std::vector<std::string> Argv(BootRomProcess::Chip chip, const std::vector<std::string>& args)
{
    std::string program = chip == BootRomProcess::LPC ? "quorvel-lpcrom" : "quorvel-imxrom";
    std::vector<std::string> argv{std::string(QUORVEL_BINARY_DIR) + "/sim/bootrom/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

BootRomProcess::BootRomProcess(Chip chip, const std::vector<std::string>& args)
    : process_(Argv(chip, args), errDir_.file("bootrom.err"))
{
    std::string line = process_.ReadLine();
    size_t space = line.find(' ');
    if (space != std::string::npos)
        where_ = line.substr(space + 1);
    if ((line.rfind("line ", 0) != 0 && line.rfind("hid ", 0) != 0) || process_.ReadLine() != "ready") {
        process_.Kill();
        throw std::runtime_error("boot ROM stand-in did not start: " + line + " " + errors());
    }
}

BootRomProcess::~BootRomProcess()
{
    // Cleanly, so an i.MX stand-in stops its recovery loader too.
    if (process_.Stop(SIGTERM, 10000) < 0)
        process_.Kill();
}

std::string BootRomPreload()
{
    return UsbBusPreload() + ":" + QUORVEL_HIDBUS_LIB;
}

}  // namespace testsupport
