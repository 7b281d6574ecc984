/*
 * Models a UART's wire time with one timestamp, lineFree_, the moment the line would next be idle.
 * Both received and sent bytes push it forward by their wire time, queued after earlier bytes or
 * starting now if the line had gone idle. BeforeSending then sleeps until that moment. A rate of 0
 * turns every call into a no-op.
 */
#include "LinePacer.h"

#include <errno.h>
#include <sys/prctl.h>
#include <time.h>

namespace bootrom {

// The line counts as idle from construction on.
LinePacer::LinePacer(uint32_t rate) : rate_(rate), lineFree_(Clock::now())
{
    // Character times are tens of microseconds; the default timer slack
    // would add as much to every wait.
    if (rate_ != 0)
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

LinePacer::Clock::duration LinePacer::Wire(size_t count) const
{
    using namespace std::chrono;
    // The arithmetic is done in 64 bits before dividing to keep precision; for example, one byte
    // at 115200 gives 10*1e9/115200 = 86805 ns. Callers return early on rate 0, so this never
    // divides by zero.
    return duration_cast<Clock::duration>(nanoseconds(uint64_t{count} * kBitsPerCharacter * 1000000000ULL / rate_));
}

void LinePacer::Received(size_t count)
{
    if (rate_ == 0 || count == 0)
        return;
    Clock::time_point now = Clock::now();
    // Bytes that arrive after an idle gap start now; bytes arriving back to back queue behind the
    // earlier ones.
    lineFree_ = (lineFree_ > now ? lineFree_ : now) + Wire(count);
}

void LinePacer::BeforeSending(size_t count)
{
    if (rate_ == 0 || count == 0)
        return;
    Clock::time_point now = Clock::now();
    lineFree_ = (lineFree_ > now ? lineFree_ : now) + Wire(count);
    // The sleep covers host bytes still in flight plus the ROM's own bytes.
    SleepUntil(lineFree_);
}

void LinePacer::SleepUntil(Clock::time_point when)
{
    // steady_clock is CLOCK_MONOTONIC on Linux.
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec until = {static_cast<time_t>(since / 1000000000), static_cast<long>(since % 1000000000)};
    // The deadline is absolute, so restarting after EINTR does not stretch the wait, and a
    // deadline already past returns at once.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace bootrom
