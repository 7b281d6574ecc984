#ifndef BOOTROM_ROMRECORD_H
#define BOOTROM_ROMRECORD_H

// What a boot ROM stand-in saw and did, for tests to read. One line per
// event, flushed at once, in the virtual module program's event form, so the
// same readers and waits serve both:
//   ev <seconds> <who> <what happened>
// <who> is the stand-in's name ("lpc", "imx"); <seconds> counts from the
// program's start with microsecond resolution.

#include <cstdio>
#include <string>

namespace bootrom {

class RomRecord {
public:
    RomRecord(const std::string& who) : who_(who) {}
    ~RomRecord();
    RomRecord(const RomRecord&) = delete;
    RomRecord& operator=(const RomRecord&) = delete;

    // No path: events go nowhere.
    bool Open(const std::string& path, std::string& error);
    void Event(const std::string& text);

private:
    std::string who_;
    FILE* file_ = nullptr;
};

// Bytes as text for a record line: printable characters as they are, CR and
// LF as \r and \n, others as \xHH.
std::string Printable(const std::string& bytes);

}  // namespace bootrom

#endif
