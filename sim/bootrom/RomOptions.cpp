#include "RomOptions.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace bootrom {

bool ParseOptions(int argc, char** argv, const std::vector<OptionRow>& rows, bool& help, std::string& error)
{
    help = false;
    // argv[0] is skipped.
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // Help stops at once, leaving later words unchecked; options before it have already been
        // applied.
        if (word == "--help" || word == "-h") {
            help = true;
            return true;
        }
        // Both a bare word and a single-dash form other than -h are refused.
        if (word.compare(0, 2, "--") != 0) {
            error = "unexpected argument " + word;
            return false;
        }
        size_t equals = word.find('=');
        // For example, "--pace=9600" gives the name "pace", and "--pace" alone keeps everything
        // after the dashes.
        std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const OptionRow* row = nullptr;
        // There is no break, so when two rows share a name, the later one wins.
        for (const OptionRow& candidate : rows)
            if (name == candidate.name)
                row = &candidate;
        if (!row) {
            error = "unknown option --" + name;
            return false;
        }
        std::string value;
        if (row->value) {
            if (equals != std::string::npos) {
                // "--link=" yields an empty value. A value taken from the next word is used as
                // written, even if it begins with dashes.
                value = word.substr(equals + 1);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                error = "--" + name + " needs " + row->value;
                return false;
            }
        } else if (equals != std::string::npos) {
            error = "--" + name + " takes no value";
            return false;
        }
        std::string why;
        // apply runs for switches too, with an empty value.
        if (!row->apply(value, why)) {
            error = "--" + name + " " + value + ": " + why;
            return false;
        }
    }
    return true;
}

namespace {

constexpr size_t kHelpColumn = 28;

// One help line: what is written, then its help from the help column on.
std::string HelpLine(std::string left, const char* help)
{
    // For example, "  --link PATH" is 13 characters and is padded to 28. A left part of 28 or more
    // gets its help on the next line, indented 28 spaces.
    if (left.size() < kHelpColumn)
        left.resize(kHelpColumn, ' ');
    else
        left += "\n" + std::string(kHelpColumn, ' ');
    return left + help + "\n";
}

}  // namespace

std::string OptionUsage(const std::string& synopsis, const std::vector<OptionRow>& rows)
{
    std::string text = synopsis + "\n\nOptions:\n";
    for (const OptionRow& row : rows)
        text += HelpLine(std::string("  --") + row.name + (row.value ? std::string(" ") + row.value : ""), row.help);
    return text;
}

bool RomFaults::Add(const std::string& text, std::string& error)
{
    // For example, "NAME:1,2" gives the name NAME and arguments "1" and "2". "NAME" alone has
    // none, and "NAME:" has one empty argument.
    size_t colon = text.find(':');
    std::string name = text.substr(0, colon);
    std::vector<std::string> args;
    if (colon != std::string::npos)
        args = SplitCommas(text.substr(colon + 1));
    // The first row with a matching name decides the outcome.
    for (const FaultRow& row : rows_) {
        if (name != row.name)
            continue;
        // Only the count is checked here; the values are left to whoever reads them.
        if (args.size() < row.minArgs || args.size() > row.maxArgs) {
            error = std::string("written ") + row.form;
            return false;
        }
        // Repeated switches are all kept, in order.
        given_.emplace_back(name, args);
        return true;
    }
    error = "no such fault (see --help)";
    return false;
}

const std::vector<std::string>* RomFaults::Find(const std::string& name) const
{
    // When a name was given more than once, the first one given is found.
    for (const auto& entry : given_)
        if (entry.first == name)
            return &entry.second;
    return nullptr;
}

std::vector<const std::vector<std::string>*> RomFaults::FindAll(const std::string& name) const
{
    std::vector<const std::vector<std::string>*> found;
    for (const auto& entry : given_)
        if (entry.first == name)
            found.push_back(&entry.second);
    return found;
}

std::string RomFaults::Usage() const
{
    std::string text = "\nFaults (--fault, repeatable):\n";
    for (const FaultRow& row : rows_)
        text += HelpLine(std::string("  ") + row.form, row.help);
    return text;
}

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& value)
{
    // A leading digit is required, so an empty string, a sign or leading spaces are refused;
    // strtoull would accept the latter two.
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0])))
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 reads a 0x prefix as hexadecimal, so "0x10" gives 16.
    unsigned long long parsed = strtoull(text.c_str(), &end, 0);
    // errno catches overflow, *end catches trailing text such as "12k", and max bounds the result.
    if (errno || *end || parsed > max)
        return false;
    value = parsed;
    return true;
}

bool ParseHexWord(const std::string& text, uint32_t& value)
{
    // At most eight digits with no prefix or sign always fit in 32 bits, so strtoul cannot
    // overflow.
    if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    value = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
    return true;
}

bool ParseHexWords(const std::string& text, uint32_t* words, size_t count, std::string& error)
{
    std::vector<std::string> fields = SplitCommas(text);
    // The field count must match exactly; words before a bad field are already stored when it
    // fails.
    bool ok = fields.size() == count;
    for (size_t i = 0; ok && i < count; ++i)
        ok = ParseHexWord(fields[i], words[i]);
    if (!ok)
        error = std::to_string(count) + " hexadecimal words separated by commas";
    return ok;
}

OptionRow LinkOption(std::string& link, const char* help)
{
    // The lambda holds a reference to link, which must still exist when parsing runs.
    return {"link", "PATH", help, [&link](const std::string& v, std::string&) {
                link = v;
                return true;
            }};
}

OptionRow PaceOption(uint32_t& pace, const char* help)
{
    return {"pace", "RATE", help, [&pace](const std::string& v, std::string& e) {
                uint64_t value = 0;
                // 0 is accepted, and LinePacer treats it as no pacing.
                if (!ParseUnsigned(v, 4000000, value)) {
                    e = "a rate in bit/s, up to 4000000";
                    return false;
                }
                pace = static_cast<uint32_t>(value);
                return true;
            }};
}

OptionRow RecordOption(std::string& record, const char* help)
{
    return {"record", "FILE", help, [&record](const std::string& v, std::string&) {
                record = v;
                return true;
            }};
}

OptionRow FaultOption(RomFaults& faults)
{
    return {"fault", "NAME[:ARGS]", "misbehave on purpose (see below); repeatable",
            [&faults](const std::string& v, std::string& e) { return faults.Add(v, e); }};
}

std::vector<std::string> SplitCommas(const std::string& text)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        // For example, "a,,b" gives "a", "" and "b". An empty text gives one empty field, and a
        // trailing comma adds an empty last field.
        fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return fields;
        start = comma + 1;
    }
}

}  // namespace bootrom
