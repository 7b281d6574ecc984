#ifndef BOOTROM_LINEPACER_H
#define BOOTROM_LINEPACER_H

// A UART's wire time. A pseudo-terminal moves bytes at once; a real line
// carries one character (start bit, eight data bits, stop bit) every 10 bit
// times. The pacer makes the stand-in act on the host's bytes only once they
// would have arrived, and hands its own bytes over only once they would have
// been sent, so a host meets the timing of a real line. The line is taken as
// half duplex: the ROM answers only what has arrived completely, which is how
// these boot ROMs talk. A rate of 0 paces nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bootrom {

inline constexpr unsigned kBitsPerCharacter = 10;

class LinePacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit LinePacer(uint32_t rate);

    uint32_t Rate() const { return rate_; }
    // The host's bytes just read: the line carried them one after another
    // from now, or from the end of the bytes before them.
    void Received(size_t count);
    // Waits until the bytes received so far have crossed the line, and then
    // as long as count bytes of the ROM's take; call before writing them.
    void BeforeSending(size_t count);

private:
    Clock::duration Wire(size_t count) const;
    static void SleepUntil(Clock::time_point when);

    uint32_t rate_;
    Clock::time_point lineFree_;
};

}  // namespace bootrom

#endif
