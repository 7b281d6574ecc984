// quorvel-imxrom: an NXP i.MX RT1050 boot ROM in serial download mode, for
// tests and benchmarks of the i.MX recovery, reached by its UART (a
// pseudo-terminal) or its USB HID device (the virtual HID bus). It is written
// from the chip maker's published serial download protocol, not from
// Quorvel's client. A JUMP_ADDRESS into loaded RAM starts the recovery
// loader: the virtual module program on the virtual USB bus. When ready it
// prints "line PATH" or "hid NAME", then "ready"; SIGTERM or SIGINT stops
// it and its loader.

#include <poll.h>

#include <csignal>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "SdpPorts.h"
#include "StopSignals.h"

int main(int argc, char** argv)
{
    imxrom::ImxSettings settings;
    settings.loaderProgram = QUORVEL_VMODULE_BIN;
    bootrom::RomFaults faults(imxrom::ImxFaultRows());
    std::vector<bootrom::OptionRow> options = imxrom::ImxOptions(settings, faults);
    bool help = false;
    std::string error;
    if (!bootrom::ParseOptions(argc, argv, options, help, error)) {
        fprintf(stderr, "quorvel-imxrom: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (help) {
        fputs(bootrom::OptionUsage("quorvel-imxrom (--line | --hid-bus DIR) [OPTIONS]: an i.MX RT1050 boot ROM "
                                   "(serial download protocol)",
                                   options)
                  .c_str(),
              stdout);
        fputs(faults.Usage().c_str(), stdout);
        return 0;
    }
    if (settings.line != settings.hidBus.empty()) {
        fprintf(stderr, "quorvel-imxrom: give exactly one of --line and --hid-bus (see --help)\n");
        return 2;
    }

    bootrom::StopSignals signals(true);
    bootrom::RomRecord record("imx");
    imxrom::LoaderProcess loader;
    imxrom::SdpRom rom(settings, faults, record, loader);
    std::unique_ptr<imxrom::HidSdpPort> hid;
    std::unique_ptr<imxrom::SerialSdpPort> serial;
    bool opened = signals.Fd() >= 0 && record.Open(settings.record, error);
    if (opened && settings.line) {
        serial = std::make_unique<imxrom::SerialSdpPort>(settings, rom, record);
        opened = serial->Open(error);
        rom.SetPort(serial.get());
    } else if (opened) {
        hid = std::make_unique<imxrom::HidSdpPort>(settings, rom, record);
        opened = hid->Open(error);
        rom.SetPort(hid.get());
    }
    if (!opened) {
        fprintf(stderr, "quorvel-imxrom: %s\n", error.empty() ? "cannot watch for signals" : error.c_str());
        return 1;
    }
    if (serial)
        printf("line %s\nready\n", serial->Path().c_str());
    else
        printf("hid %s\nready\n", settings.hidName.c_str());
    fflush(stdout);

    for (bool stop = false; !stop;) {
        std::vector<struct pollfd> fds = {{signals.Fd(), POLLIN, 0}, {loader.OutputFd(), POLLIN, 0}};
        if (serial)
            fds.push_back({serial->Fd(), POLLIN, 0});
        if (hid) {
            fds.push_back({hid->ListenFd(), POLLIN, 0});
            fds.push_back({hid->ConnectionFd(), POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), serial ? serial->PollTimeout() : -1) < 0)
            continue;
        if (fds[0].revents) {
            for (int signal; (signal = signals.Take()) != 0;) {
                if (signal != SIGCHLD) {
                    stop = true;
                    continue;
                }
                int status = 0;
                if (loader.Reap(status))
                    rom.LoaderEnded(status);
            }
        }
        if (fds[1].revents)
            for (const std::string& line : loader.TakeLines())
                if (line == "ready")
                    record.Event("loader ready");
        if (serial) {
            if (fds[2].revents && !serial->Receive()) {
                fprintf(stderr, "quorvel-imxrom: the pseudo-terminal failed\n");
                return 1;
            }
            serial->DropStaleCommand();
        }
        if (hid) {
            if (fds[2].revents)
                hid->Accept();
            if (fds[3].revents)
                hid->Receive();
        }
    }
    loader.Stop();
    record.Event("stopped");
    return 0;
}
