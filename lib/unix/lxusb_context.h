#ifndef _lxusb_context_H_
#define _lxusb_context_H_

#include <libusb.h>

#include <chrono>
#include <functional>

// The process-wide libusb context, shared by every USB stream and by USB
// discovery. It is created on first need and lives until the process ends.
// A machine where libusb cannot start has no context and so no USB modules.

// The context, or null when none exists (not yet needed, or libusb failed).
libusb_context* Lumastrix_libusb_context(void);
// Creates the context with libusb_init unless it exists; safe from any thread.
// A failed start leaves none, and the next call tries again.
void Lumastrix_libusb_init(void);
// libusb_exit on the context and clears it. Nothing in the library calls it.
void Lumastrix_libusb_exit(void);

// Handles libusb events on the calling thread (transfer completions, hotplug
// callbacks) until done() holds or the deadline passes; true when done()
// held. libusb lets one thread handle events at a time: another caller
// sleeps until that thread's round ends, then looks again. Callbacks run on
// whichever thread handles the events, so done() reads what they set
// through atomics. A round also ends on libusb_interrupt_event_handler.
bool Lumastrix_libusb_await(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

#endif
