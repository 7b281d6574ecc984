#ifndef QUORVEL_TEST_HISTORY_LINES_H
#define QUORVEL_TEST_HISTORY_LINES_H

#include <string>
#include <vector>

namespace testsupport {

// The history log's lines as "SERIAL\tOPERATION\tBUILD\tOUTCOME\tMESSAGE":
// the time and elapsed time fields, which differ from run to run, left out
// once they were seen to have their form. A line that does not have the
// log's format comes back as "malformed: " and the line.
std::vector<std::string> HistoryLines(const std::string& path);

}  // namespace testsupport

#endif
