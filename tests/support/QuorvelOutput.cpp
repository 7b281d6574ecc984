/*
 * Normalises a run's standard output for comparison: it checks and drops the leading version line,
 * and masks the four-decimal update time.
 */
#include "QuorvelOutput.h"

#include <gtest/gtest.h>

#include <regex>

#include "testsupport.h"

namespace testsupport {

const char* const QUORVEL_VERSION_LINE = "Quorvel (Version: 2.10.6 Mar 15 2024)";

std::vector<std::string> OutputLines(const std::string& out)
{
    std::vector<std::string> lines = SplitLines(out);
    EXPECT_FALSE(lines.empty());
    // After the failed empty check, returning early avoids erasing from an empty vector.
    if (lines.empty())
        return lines;
    EXPECT_EQ(lines.front(), QUORVEL_VERSION_LINE);
    lines.erase(lines.begin());
    // Only a whole line with exactly four decimals is replaced. Any other form stays as printed,
    // so it shows up in a comparison.
    static const std::regex time("^Update time: [0-9]+\\.[0-9]{4} sec$");
    for (std::string& line : lines)
        if (std::regex_match(line, time))
            line = "Update time: N sec";
    return lines;
}

}  // namespace testsupport
