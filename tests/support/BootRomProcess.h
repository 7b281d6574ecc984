#ifndef QUORVEL_BOOTROM_PROCESS_H
#define QUORVEL_BOOTROM_PROCESS_H

// The boot ROM stand-ins from sim/bootrom beside a test: an LPC17xx in its
// in-system-programming mode on a pseudo-terminal, and an i.MX RT1050 in
// serial download mode on a pseudo-terminal or the virtual HID bus. The
// constructor returns once the stand-in is ready; the destructor stops it.

#include <string>
#include <vector>

#include "BackgroundProcess.h"
#include "testsupport.h"

namespace testsupport {

class BootRomProcess {
public:
    enum Chip { LPC, IMX };

    BootRomProcess(Chip chip, const std::vector<std::string>& args);
    ~BootRomProcess();
    BootRomProcess(const BootRomProcess&) = delete;
    BootRomProcess& operator=(const BootRomProcess&) = delete;

    // The serial line's path ("line PATH"), or the HID device's name.
    const std::string& where() const { return where_; }
    // Sends the signal and waits for the stand-in to end (see BackgroundProcess).
    int Stop(int signal, int timeoutMs = 10000) { return process_.Stop(signal, timeoutMs); }
    std::string errors() const { return ReadFile(errDir_.file("bootrom.err")); }

private:
    TempDir errDir_;
    BackgroundProcess process_;
    std::string where_;
};

// LD_PRELOAD value for a program that reaches the i.MX boot ROM's HID device
// and the recovery loader it starts: the sanitizer runtime (when this build
// has one), the virtual HID bus and the virtual USB bus.
std::string BootRomPreload();

}  // namespace testsupport

#endif
