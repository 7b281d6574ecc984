#ifndef BOOTROM_PTYPORT_H
#define BOOTROM_PTYPORT_H

// The chip's UART as a pseudo-terminal: the boot ROM stand-in holds the
// master side, the host opens the slave as it would open /dev/ttyUSB0. The
// stand-in keeps a slave descriptor of its own open, so the master never
// sees a hang-up between two host programs; the slave starts raw at 115200.

#include <cstdint>
#include <string>

namespace bootrom {

class PtyPort {
public:
    PtyPort() = default;
    ~PtyPort();
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    // Opens the pair; with a link path, also a symbolic link to the slave
    // there (replacing what was there), removed again on destruction.
    bool Open(const std::string& linkPath, std::string& error);

    // The path a host opens: the link when given, else the slave's name.
    const std::string& Path() const { return path_; }
    int Fd() const { return master_; }

    // Appends what the host wrote and nobody read yet. False once the
    // pseudo-terminal failed.
    bool Read(std::string& out);
    // Writes every byte, waiting for room (at most a few seconds: a host
    // that stopped reading loses the rest). False when bytes were lost.
    bool Write(const std::string& bytes);
    // Drops what the host wrote and the ROM did not read yet.
    void DiscardInput();

    // The line rate the host set on its side in bit/s (0: not one of the
    // usual rates). A real UART would see other bytes at another rate.
    uint32_t HostRate() const;

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::string link_;
};

}  // namespace bootrom

#endif
