/*
 * Echoes boot ROM traffic on standard error. Sent chunks are written at once; received bytes
 * gather, already escaped, in g_received until a line feed, a send, Flush or Enable writes them
 * out.
 */
#include "LineEcho.h"

#include <cstdio>

namespace {

bool g_enabled = false;
std::string g_received;  // escaped bytes of the line gathering

void _write_line(const char* prefix, const std::string& text)
{
    fprintf(stderr, "%s%s\n", prefix, text.c_str());
    fflush(stderr);
}

}  // namespace

void LineEcho::Enable(bool on)
{
    // Flushing first writes what gathered under the old setting, so switching off loses nothing
    // already received.
    Flush();
    g_enabled = on;
}

bool LineEcho::Enabled()
{
    return g_enabled;
}

std::string LineEcho::Escape(const uint8_t* bytes, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = bytes[i];
        switch (b) {
        case '\r': text += "\\r"; break;
        case '\n': text += "\\n"; break;
        case '\t': text += "\\t"; break;
        case '\\': text += "\\\\"; break;
        default:
            if (b >= 0x20 && b < 0x7F) {
                text += static_cast<char>(b);
            } else {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02X", b);
                text += hex;
            }
        }
    }
    return text;
}

void LineEcho::Sent(const uint8_t* bytes, size_t count)
{
    if (!g_enabled || count == 0)
        return;
    // Gathered received bytes go out first, which keeps the lines in the order the bytes passed.
    Flush();
    _write_line(SENT_PREFIX, Escape(bytes, count));
}

void LineEcho::Received(const uint8_t* bytes, size_t count)
{
    if (!g_enabled)
        return;
    for (size_t i = 0; i < count; ++i) {
        g_received += Escape(bytes + i, 1);
        // The line feed is escaped into the line before it is written, so a reply's line ends in
        // the text "\r\n".
        if (bytes[i] == '\n')
            Flush();
    }
}

void LineEcho::Flush()
{
    if (g_received.empty())
        return;
    _write_line(RECEIVED_PREFIX, g_received);
    g_received.clear();
}
