#ifndef BOOTROM_STOPSIGNALS_H
#define BOOTROM_STOPSIGNALS_H

// SIGTERM and SIGINT (and, when asked, SIGCHLD) as a descriptor to poll, so a
// stand-in's one loop sees them between two events and stops cleanly.

namespace bootrom {

class StopSignals {
public:
    explicit StopSignals(bool children = false);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // -1 when the descriptor could not be made.
    int Fd() const { return fd_; }
    // The signal that arrived (0: none pending).
    int Take();

private:
    int fd_ = -1;
};

}  // namespace bootrom

#endif
