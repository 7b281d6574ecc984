#ifndef QUORVEL_QUORVEL_HISTORY_H
#define QUORVEL_QUORVEL_HISTORY_H

// The history line of one download, update or recovery: started when the
// operation starts and written when it ends, however it ends (every return
// path of an operation leaves a line).

#include <cstdint>

#include "Quorvel.h"

class HistoryEntry {
public:
    // operation: one of HistoryLog's OP_ names.
    HistoryEntry(Quorvel& engine, const char* operation, uint32_t serialNumber, uint32_t build = 0);
    ~HistoryEntry();
    HistoryEntry(const HistoryEntry&) = delete;
    HistoryEntry& operator=(const HistoryEntry&) = delete;

    // Once known: the build the operation works with, the device's serial
    // number (a recovery learns it from the server).
    void SetBuild(uint32_t build) { build_ = build; }
    void SetSerialNumber(uint32_t serialNumber) { serialNumber_ = serialNumber; }
    // Without this call the line says "failed".
    void Succeeded() { succeeded_ = true; }

private:
    Quorvel& engine_;
    const char* operation_;
    uint32_t serialNumber_;
    uint32_t build_;
    bool succeeded_ = false;
    uint64_t startMs_;
};

#endif
