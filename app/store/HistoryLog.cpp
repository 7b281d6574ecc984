/*
 * Appends one line per event to a history file. FormatLine builds the line: a local time stamp,
 * the serial number as 8 hex digits, the operation, the build, the outcome, the seconds and the
 * message, each followed by SEPARATOR. Append opens the file for appending, holds a FileLock while
 * _append writes the line, and turns any errno into an error text.
 */
#include "HistoryLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "FileLock.h"
#include "Log.h"
#include "path.h"

namespace {

// One write(2) as a rule; a short write (a full disk) goes on, and a failed
// one is cut off again so no half line stays for the next to run into.
int _append(int fd, const std::string& line)
{
    // The size before writing is the point a partial line is cut back to.
    struct stat before;
    if (fstat(fd, &before) != 0)
        return errno;
    size_t written = 0;
    while (written < line.size()) {
        ssize_t n = write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 bytes is reported as ENOSPC, so the loop cannot spin on it.
            int error = n < 0 ? errno : ENOSPC;
            // Only truncates when some bytes went out; a write that failed at once left nothing to
            // remove.
            if (written > 0 && ftruncate(fd, before.st_size) != 0)
                Log::log(DEBUG_History, "History: could not cut a partial line (%d)\n", errno);
            return error;
        }
        written += static_cast<size_t>(n);
    }
    return 0;
}

std::string _one_line(const std::string& text)
{
    std::string shown = text;
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return shown;
}

}  // namespace

std::string HistoryLog::PathFor(const std::string& storageDirectory, const std::string& name)
{
    // A name with any slash is used as a path as it stands, relative or absolute; only a bare name
    // goes into the storage directory.
    if (name.find('/') != std::string::npos)
        return name;
    return BuildPath(storageDirectory.c_str(), name.c_str(), nullptr);
}

std::string HistoryLog::FormatLine(time_t when, const Event& event, const std::string& message)
{
    char stamp[64] = "";
    struct tm local;
    // If the time cannot be converted, the stamp stays empty and the line still gets written.
    if (localtime_r(&when, &local))
        strftime(stamp, sizeof stamp, TIME_FORMAT, &local);
    char fields[160];
    // A build of 0 is written as NO_BUILD instead of "0".
    std::string build = event.build != 0 ? std::to_string(event.build) : NO_BUILD;
    // The fields have 160 bytes, and snprintf cuts a longer text short rather than overflowing.
    snprintf(fields, sizeof fields, "%s%c%08X%c%s%c%s%c%s%c%.3f%c", stamp, SEPARATOR, event.serialNumber, SEPARATOR,
             event.operation, SEPARATOR, build.c_str(), SEPARATOR,
             event.succeeded ? OUTCOME_OK : OUTCOME_FAILED, SEPARATOR, event.seconds, SEPARATOR);
    return fields + _one_line(message) + "\n";
}

bool HistoryLog::Append(const Event& event, std::string& error) const
{
    std::string line = FormatLine(time(nullptr), event, message_);
    Log::log(DEBUG_History, "History: %s", line.c_str());
    // O_APPEND puts each write at the current end even with other writers. FILE_MODE applies only
    // when the file is created.
    int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, FILE_MODE);
    int failure = 0;
    if (fd < 0) {
        failure = errno;
    } else {
        {
            FileLock lock(fd);
            // errno is read right after the failed lock, before anything else can change it.
            failure = lock.locked() ? _append(fd, line) : errno;
        }
        // A close error is reported only when nothing failed before it, so the first cause is
        // kept.
        if (close(fd) != 0 && failure == 0)
            failure = errno;
    }
    if (failure == 0)
        return true;
    error = "cannot write " + path_ + ": " + strerror(failure);
    return false;
}
