#ifndef BOOTROM_ROMOPTIONS_H
#define BOOTROM_ROMOPTIONS_H

// Command lines and fault switches of the boot ROM stand-ins. Each option is
// one row of a program's table ("--name VALUE" or "--name=VALUE"); each fault
// switch one row of its fault table, written "NAME" or "NAME:ARG[,ARG...]"
// after --fault and given as often as needed.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bootrom {

struct OptionRow {
    const char* name;   // without the dashes
    const char* value;  // how the value is written; null for a switch without one
    const char* help;
    std::function<bool(const std::string& value, std::string& error)> apply;
};

// False with one line in error for an unknown option, a missing value or a
// value the row refuses. --help sets help and stops.
bool ParseOptions(int argc, char** argv, const std::vector<OptionRow>& rows, bool& help, std::string& error);
std::string OptionUsage(const std::string& synopsis, const std::vector<OptionRow>& rows);

struct FaultRow {
    const char* name;
    size_t minArgs;
    size_t maxArgs;
    const char* form;
    const char* help;
};

class RomFaults {
public:
    explicit RomFaults(std::vector<FaultRow> rows) : rows_(std::move(rows)) {}

    bool Add(const std::string& text, std::string& error);
    // The arguments of the first switch of this name given, or null.
    const std::vector<std::string>* Find(const std::string& name) const;
    bool Has(const std::string& name) const { return Find(name) != nullptr; }
    // The arguments of every switch of this name, in the order given.
    std::vector<const std::vector<std::string>*> FindAll(const std::string& name) const;
    std::string Usage() const;

private:
    std::vector<FaultRow> rows_;
    std::vector<std::pair<std::string, std::vector<std::string>>> given_;
};

// Unsigned numbers: decimal, or hexadecimal after 0x; HEX words without it.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& value);
bool ParseHexWord(const std::string& text, uint32_t& value);
// "A,B,C": the comma-separated fields.
std::vector<std::string> SplitCommas(const std::string& text);
// Exactly words.size() hexadecimal words separated by commas.
bool ParseHexWords(const std::string& text, uint32_t* words, size_t count, std::string& error);

// Rows every stand-in shares: a symbolic link to its line, the line's pace,
// its record and its fault switches.
OptionRow LinkOption(std::string& link, const char* help);
OptionRow PaceOption(uint32_t& pace, const char* help);
OptionRow RecordOption(std::string& record, const char* help);
OptionRow FaultOption(RomFaults& faults);

}  // namespace bootrom

#endif
