/*
 * Appends one event per operation to the history log. SetHistory fixes the log path and the
 * message attached to events; HistoryEntry times an operation from construction to destruction and
 * passes it to Record_History. A failed append sets recordFailed_ and is reported instead of
 * thrown.
 */
#include "Quorvel_history.h"

#include <string>

#include "HistoryLog.h"
#include "aTime.h"

const char* Quorvel::DefaultHistoryFile()
{
    return HistoryLog::DEFAULT_FILENAME;
}

void Quorvel::SetHistory(const std::string& logFile, const std::string& message)
{
    // An empty name selects the default file, placed under the storage directory.
    historyPath_ = HistoryLog::PathFor(storageDirectory_, logFile.empty() ? DefaultHistoryFile() : logFile);
    historyMessage_ = message;
}

void Quorvel::Record_History(const char* operation, uint32_t serialNumber, uint32_t build, bool succeeded,
                             double seconds)
{
    HistoryLog::Event event{serialNumber, operation, build, succeeded, seconds};
    std::string error;
    // A fresh HistoryLog appends each event.
    if (HistoryLog(historyPath_, historyMessage_).Append(event, error))
        return;
    recordFailed_ = true;
    display_.message(QuorvelDisplayInterface::LEVEL_ERROR, "Could not write the history log: %s", error.c_str());
}

HistoryEntry::HistoryEntry(Quorvel& engine, const char* operation, uint32_t serialNumber, uint32_t build)
    : engine_(engine), operation_(operation), serialNumber_(serialNumber), build_(build),
      startMs_(aTime_GetMSTicks())
{
}

HistoryEntry::~HistoryEntry()
{
    // Millisecond ticks become seconds: 2500 ms gives 2.5.
    double seconds = static_cast<double>(aTime_GetMSTicks() - startMs_) / 1000.0;
    engine_.Record_History(operation_, serialNumber_, build_, succeeded_, seconds);
}
