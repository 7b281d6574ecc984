// quorvel-lpcrom: an NXP LPC17xx boot ROM in its in-system-programming mode,
// on a pseudo-terminal, for tests and benchmarks of the LPC recovery. It is
// written from the chip maker's published ISP protocol, not from Quorvel's
// client. When ready it prints "line PATH" and "ready"; SIGTERM or SIGINT
// stops it (the flash dump is written first).

#include <poll.h>

#include <cstdio>
#include <string>

#include "IspRom.h"
#include "StopSignals.h"

int main(int argc, char** argv)
{
    lpcrom::LpcSettings settings;
    bootrom::RomFaults faults(lpcrom::LpcFaultRows());
    std::vector<bootrom::OptionRow> options = lpcrom::LpcOptions(settings, faults);
    bool help = false;
    std::string error;
    if (!bootrom::ParseOptions(argc, argv, options, help, error)) {
        fprintf(stderr, "quorvel-lpcrom: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (help) {
        fputs(bootrom::OptionUsage("quorvel-lpcrom [OPTIONS]: an LPC17xx boot ROM (ISP) on a pseudo-terminal",
                                   options)
                  .c_str(),
              stdout);
        fputs(faults.Usage().c_str(), stdout);
        return 0;
    }

    bootrom::StopSignals signals;
    bootrom::RomRecord record("lpc");
    bootrom::PtyPort port;
    if (signals.Fd() < 0 || !record.Open(settings.record, error) || !port.Open(settings.link, error)) {
        fprintf(stderr, "quorvel-lpcrom: %s\n", error.empty() ? "cannot watch for signals" : error.c_str());
        return 1;
    }
    lpcrom::IspRom rom(settings, faults, port, record);
    record.Event("boot ROM on " + port.Path());
    printf("line %s\nready\n", port.Path().c_str());
    fflush(stdout);

    for (;;) {
        struct pollfd fds[2] = {{port.Fd(), POLLIN, 0}, {signals.Fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents && signals.Take() != 0)
            break;
        if (fds[0].revents) {
            std::string bytes;
            if (!port.Read(bytes)) {
                fprintf(stderr, "quorvel-lpcrom: the pseudo-terminal failed\n");
                return 1;
            }
            rom.Receive(bytes);
        }
    }
    if (!rom.DumpFlash(error)) {
        fprintf(stderr, "quorvel-lpcrom: %s\n", error.c_str());
        return 1;
    }
    record.Event("stopped: the line carried " + std::to_string(rom.FromHost()) + " bytes from the host and " +
                 std::to_string(rom.ToHost()) + " to it");
    return 0;
}
