/*
 * Writes timestamped event lines to a record file opened for appending, flushing each at once.
 * Without a file, Event does nothing. Printable escapes raw bytes so they fit on one record line.
 */
#include "RomRecord.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace bootrom {

namespace {

// Set during static initialization, so event times count from about the program's start.
const auto kStart = std::chrono::steady_clock::now();

}  // namespace

RomRecord::~RomRecord()
{
    if (file_)
        fclose(file_);
}

bool RomRecord::Open(const std::string& path, std::string& error)
{
    if (path.empty())
        return true;
    // Append mode lets several runs add to one record.
    file_ = fopen(path.c_str(), "a");
    if (!file_) {
        error = "cannot open the record " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

void RomRecord::Event(const std::string& text)
{
    if (!file_)
        return;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - kStart).count();
    fprintf(file_, "ev %.6f %s %s\n", seconds, who_.c_str(), text.c_str());
    // Flushed after each line so a reader sees the event at once.
    fflush(file_);
}

std::string Printable(const std::string& bytes)
{
    std::string text;
    for (unsigned char c : bytes) {
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            text += hex;
        }
    }
    return text;
}

}  // namespace bootrom
