#ifndef QUORVEL_HISTORYLOG_H
#define QUORVEL_HISTORYLOG_H

#include <cstdint>
#include <ctime>
#include <string>

// The device history log: one line per download, update and recovery, so
// that a lab can tell what was flashed where, when, and by whom (the -l
// message). The file lives in the storage directory unless -k names another.
//
// Line format, fields separated by one tab, the line ending in a line feed:
//
//   TIME  SERIAL  OPERATION  BUILD  OUTCOME  SECONDS  MESSAGE
//
//   TIME       local time with its UTC offset, "%Y-%m-%dT%H:%M:%S%z"
//              (2024-03-15T09:05:01+0100)
//   SERIAL     the device's serial number, eight upper-case hex digits
//   OPERATION  "download", "update" or "recover"
//   BUILD      the build number in decimal; "-" when none was chosen
//   OUTCOME    "ok" or "failed"
//   SECONDS    elapsed wall time with three decimals (2.062)
//   MESSAGE    the -l text, empty without one
//
// No field holds a tab or a line end: the message's control characters are
// written as spaces, so `cut -f` and `split("\t")` always see seven fields.
// Appends from runs in parallel never interleave: each line is written with
// one write(2) on a descriptor opened with O_APPEND, under an exclusive
// flock(2) on the file.
class HistoryLog {
public:
    static constexpr const char* DEFAULT_FILENAME = "Quorvel.log";
    static constexpr const char* TIME_FORMAT = "%Y-%m-%dT%H:%M:%S%z";
    static constexpr char SEPARATOR = '\t';
    static constexpr const char* NO_BUILD = "-";
    static constexpr const char* OP_DOWNLOAD = "download";
    static constexpr const char* OP_UPDATE = "update";
    static constexpr const char* OP_RECOVER = "recover";
    static constexpr const char* OUTCOME_OK = "ok";
    static constexpr const char* OUTCOME_FAILED = "failed";
    static constexpr unsigned FILE_MODE = 0644;

    struct Event {
        uint32_t serialNumber = 0;
        const char* operation = OP_UPDATE;
        uint32_t build = 0;  // 0: none chosen
        bool succeeded = false;
        double seconds = 0;
    };

    // The log file a -k argument names: a bare file name lives in the storage
    // directory; a path with a "/" is taken as it stands.
    static std::string PathFor(const std::string& storageDirectory, const std::string& name);

    HistoryLog(const std::string& path, const std::string& message) : path_(path), message_(message) {}

    // Appends the event's line. False with `error` saying which file could
    // not be written and why; nothing of the line is left behind then
    // unless the disk filled up in the middle of it.
    bool Append(const Event& event, std::string& error) const;

    // The line (with its line end) for an event at `when`.
    static std::string FormatLine(time_t when, const Event& event, const std::string& message);

    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string message_;
};

#endif
