// The history log: its line format, where -k puts it, appends from many
// processes at once, and a write that fails half-way.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "FileSizeLimit.h"
#include "HistoryLog.h"
#include "testsupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::SplitLines;
using testsupport::TempDir;

// Splits on every tab with no trimming, so "a\t\tb" gives {"a", "", "b"}, a trailing tab gives a
// last empty field, and a line without tabs gives one field.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0, tab;
    while ((tab = line.find('\t', start)) != std::string::npos) {
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

typedef HistoryLog::Event Event;

TEST(HistoryLog, OneLineOfSevenTabSeparatedFields)
{
    // Each case pairs an event and a message with the six fields expected after the time stamp.
    struct Case {
        HistoryLog::Event event;
        std::string message;
        std::vector<std::string> fields;  // after the time
    };
    // Worked values: 2.0619 is printed as "2.062", and 0x1A2B is padded to "00001A2B". Count 0
    // with a failed event gives "-" and "failed". In the third case the tab, newline, carriage
    // return and 0x7f each become one space. The literal is split before "d" because "\x7fd" would
    // be read as a single hex escape.
    const Case cases[] = {
        {Event{0x40F5849A, HistoryLog::OP_UPDATE, 125, true, 2.0619}, "bench 3",
         {"40F5849A", "update", "125", "ok", "2.062", "bench 3"}},
        {Event{0x1A2B, HistoryLog::OP_DOWNLOAD, 0, false, 0}, "", {"00001A2B", "download", "-", "failed", "0.000", ""}},
        // A message cannot break the line or add a field.
        {Event{0xDEADDEAD, HistoryLog::OP_RECOVER, 7, true, 61.5}, "a\tb\nc\r\x7f" "d",
         {"DEADDEAD", "recover", "7", "ok", "61.500", "a b c  d"}},
    };
    for (const Case& c : cases) {
        // The fixed time is printed in local time with its offset, so the pattern below accepts
        // either of two days and pins only the seconds.
        std::string line = HistoryLog::FormatLine(1710489901, c.event, c.message);
        ASSERT_EQ(line.back(), '\n');
        // The newline must be the only one: a message that kept its own line break would split one
        // event into two lines.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        // The line end is cut off first so that the last field does not carry it.
        std::vector<std::string> fields = Fields(line.substr(0, line.size() - 1));
        ASSERT_EQ(fields.size(), 7u) << line;
        EXPECT_TRUE(std::regex_match(fields[0], std::regex("2024-03-1[45]T\\d\\d:\\d\\d:01[+-]\\d{4}"))) << fields[0];
        EXPECT_EQ(std::vector<std::string>(fields.begin() + 1, fields.end()), c.fields);
    }
}

TEST(HistoryLog, ABareNameLivesInTheStorageDirectoryAPathStandsAsItIs)
{
    // A bare name is joined to the storage directory. Both an absolute path and a relative path
    // with a slash are returned unchanged, so "logs/q.log" is not put under the directory.
    EXPECT_EQ(HistoryLog::PathFor("/s/quorvel", "Quorvel.log"), "/s/quorvel/Quorvel.log");
    EXPECT_EQ(HistoryLog::PathFor("/s/quorvel", "lab.log"), "/s/quorvel/lab.log");
    EXPECT_EQ(HistoryLog::PathFor("/s/quorvel", "/var/log/q.log"), "/var/log/q.log");
    EXPECT_EQ(HistoryLog::PathFor("/s/quorvel", "logs/q.log"), "logs/q.log");
}

TEST(HistoryLog, AppendsFromManyProcessesAtOnceStayWholeLines)
{
    TempDir dir;
    const std::string path = dir.file("Quorvel.log");
    // Each message is a digit, 6000 'x' and the same digit (6002 bytes), so a torn or interleaved
    // line shows as a wrong size or mismatched ends.
    const int kProcesses = 6, kLines = 150;
    // Longer than a pipe's atomic size, so only the lock keeps lines whole.
    const std::string filler(6000, 'x');
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Every child opens its own HistoryLog on the same file, so only locking between
            // processes can keep the lines apart.
            HistoryLog log(path, std::to_string(p) + filler + std::to_string(p));
            std::string error;
            for (int i = 0; i < kLines; ++i)
                if (!log.Append(Event{static_cast<uint32_t>(i + 1), HistoryLog::OP_UPDATE, 1, true, 0}, error))
                    _exit(1);
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::map<std::string, int> perWriter;
    std::vector<std::string> lines = SplitLines(ReadFile(path));
    // Exactly 900 lines (6 × 150): none lost and none split into two.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kProcesses * kLines));
    for (const std::string& line : lines) {
        std::vector<std::string> fields = Fields(line);
        ASSERT_EQ(fields.size(), 7u);
        const std::string& message = fields[6];
        ASSERT_EQ(message.size(), filler.size() + 2);
        ASSERT_EQ(message.front(), message.back());
        // Lines are tallied by their writer's digit, so each child must account for all 150 of its
        // appends.
        ++perWriter[message.substr(0, 1)];
    }
    for (int p = 0; p < kProcesses; ++p)
        EXPECT_EQ(perWriter[std::to_string(p)], kLines);
}

TEST(HistoryLog, AFailedAppendSaysWhyAndLeavesNoHalfLine)
{
    TempDir dir;
    std::string error;
    // With the parent directory missing, Append fails and the error text joins the path with the
    // system's message for that failure.
    HistoryLog missing(dir.file("no/such/dir/Quorvel.log"), "");
    EXPECT_FALSE(missing.Append(Event{1, HistoryLog::OP_UPDATE, 1, true, 0}, error));
    EXPECT_EQ(error, "cannot write " + dir.file("no/such/dir/Quorvel.log") + ": No such file or directory");

    // A disk that fills up in the middle of the line.
    const std::string path = dir.file("Quorvel.log");
    // The 300-character message makes the next line long enough that a cap of 100 more bytes cuts
    // it mid-write.
    HistoryLog log(path, std::string(300, 'm'));
    ASSERT_TRUE(log.Append(Event{1, HistoryLog::OP_UPDATE, 1, true, 0}, error));
    std::string before = ReadFile(path);
    {
        // Writes past the cap fail only while `full` is in scope. The expected error text is the
        // one for EFBIG.
        FileSizeLimit full(before.size() + 100);
        EXPECT_FALSE(log.Append(Event{2, HistoryLog::OP_UPDATE, 2, true, 0}, error));
    }
    EXPECT_EQ(error, "cannot write " + path + ": File too large");
    // The file must be byte-for-byte as before, so no partial line is left behind.
    EXPECT_EQ(ReadFile(path), before);
    ASSERT_TRUE(log.Append(Event{3, HistoryLog::OP_UPDATE, 3, true, 0}, error));
    // Once the cap is gone the log appends again, giving the first and third lines only.
    EXPECT_EQ(SplitLines(ReadFile(path)).size(), 2u);
}

}  // namespace
