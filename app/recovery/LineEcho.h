#ifndef QUORVEL_LINEECHO_H
#define QUORVEL_LINEECHO_H

// -e: the bytes that pass between Quorvel and a boot ROM (the serial line,
// or the HID reports of an i.MX), shown on standard error as they pass, so
// a person can see where a recovery stops. Off unless switched on.
//
// Each line is one direction: "> " for bytes sent to the boot ROM, "< " for
// bytes received, then the bytes: printable ASCII as it is, "\r", "\n",
// "\t" and "\\" escaped, any other byte as "\xNN". A sent chunk is one line;
// received bytes gather into a line until a line feed arrives, something is
// sent, or Flush is called.
//
// Process-wide like the debug log: switched on by the front end before any
// recovery, used from the thread that runs it.

#include <cstddef>
#include <cstdint>
#include <string>

class LineEcho {
public:
    static constexpr const char* SENT_PREFIX = "> ";
    static constexpr const char* RECEIVED_PREFIX = "< ";

    static void Enable(bool on);
    static bool Enabled();

    static void Sent(const uint8_t* bytes, size_t count);
    static void Received(const uint8_t* bytes, size_t count);
    // Writes out the received bytes still gathering.
    static void Flush();

    // The bytes as a line shows them (without prefix and line end).
    static std::string Escape(const uint8_t* bytes, size_t count);
};

#endif
