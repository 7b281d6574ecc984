/*
 * Reduces each history log line to the fields a test can compare, after the regex confirms the
 * timestamp and elapsed-time fields have their form.
 */
#include "HistoryLines.h"

#include <regex>

#include "testsupport.h"

namespace testsupport {

std::vector<std::string> HistoryLines(const std::string& path)
{
    // Group 1 takes the four tab-separated fields after the timestamp, and group 2 takes all text
    // after the elapsed time (three decimals). A tab inside that last field makes the line
    // malformed.
    static const std::regex line("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d{4}\t([^\t]*\t[^\t]*\t[^\t]*\t[^\t]*)\t"
                                 "\\d+\\.\\d{3}\t([^\t]*)$");
    std::vector<std::string> lines;
    for (const std::string& entry : SplitLines(ReadFile(path))) {
        std::smatch m;
        if (std::regex_match(entry, m, line))
            lines.push_back(m[1].str() + "\t" + m[2].str());
        else
            lines.push_back("malformed: " + entry);
    }
    return lines;
}

}  // namespace testsupport
