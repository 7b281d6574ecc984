/*
 * Writes one line per request to standard error with a local timestamp. Before printing,
 * _printable replaces every byte outside 0x20 to 0x7E with '?' in the request line, the operation
 * and the note.
 */
#include "RequestLog.h"

#include <cstdio>
#include <ctime>

namespace updateserver {

namespace {

std::string _printable(const std::string& text)
{
    std::string shown = text;
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            c = '?';
    return shown;
}

}  // namespace

void LogRequest(const std::string& peer, const std::string& line, int status, const std::string& operation,
                const std::string& note)
{
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // An empty operation prints "-" so the space-separated fields stay in place; the peer string
    // is printed unfiltered.
    fprintf(stderr, "%s %s \"%s\" %d %s %s\n", stamp, peer.c_str(), _printable(line).c_str(), status,
            operation.empty() ? "-" : _printable(operation).c_str(), _printable(note).c_str());
}

}  // namespace updateserver
