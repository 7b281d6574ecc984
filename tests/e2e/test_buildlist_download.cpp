// Quorvel -B and -G against the update server program on 127.0.0.1: the
// printed lines, exit statuses, store files and the requests the server saw.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "HistoryLines.h"
#include "UpdateServerProcess.h"
#include "testsupport.h"

namespace {

using testsupport::HistoryLines;
using testsupport::ProcResult;
using testsupport::ReadFile;
using testsupport::SplitLines;
using testsupport::TempDir;
using testsupport::UpdateServerProcess;

// Every run prints this line first, so each expected output begins with it.
const char* const VERSION_LINE = "Quorvel (Version: 2.10.6 Mar 15 2024)";

// Image bytes are stored as they come, so any bytes do; these hold every value.
std::string ImageBytes(int seed)
{
    // 600 steps of 7, which is odd and so coprime to 256, pass through every byte value; the seed
    // makes each build's image differ, e.g. seed 99 starts 99, 106, 113.
    std::string bytes = "bird\x01\x01";
    for (int i = 0; i < 600; ++i)
        bytes += static_cast<char>((i * 7 + seed) & 0xFF);
    return bytes;
}

// The text with "%s" replaced by the server's URL.
std::string WithUrl(std::string text, const std::string& url)
{
    // Only the first "%s" is replaced; text without one comes back unchanged.
    size_t at = text.find("%s");
    return at == std::string::npos ? text : text.replace(at, 2, url);
}

bool Exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

// The operations a server answered, in order, from its request log.
std::vector<std::string> Operations(const UpdateServerProcess& server)
{
    std::vector<std::string> ops;
    // Captures the non-space word after a quote, a space and a run of digits, so a log line
    // containing `" 200 builds ` adds "builds"; lines without that shape are skipped.
    std::regex line("\" \\d+ (\\S+) ");
    for (const std::string& entry : SplitLines(server.log())) {
        std::smatch m;
        if (std::regex_search(entry, m, line))
            ops.push_back(m[1]);
    }
    return ops;
}

// Device 40F5849A has builds 99, 100 and 125 (current: the highest).
class BuildListDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The version texts sort bytewise in the same order as the build numbers, even though
        // 10.0.0 is numerically the highest, so the list order shows text ordering.
        Put("40F5849A/99.bird", ImageBytes(99));
        Put("40F5849A/99.version", "1.9.4\n");
        Put("40F5849A/100.bird", ImageBytes(100));
        Put("40F5849A/100.version", "10.0.0\n");
        Put("40F5849A/125.bird", ImageBytes(125));
        Put("40F5849A/125.version", "2.1.0\n");
    }
    void Put(const std::string& name, const std::string& content)
    {
        // Names carry the device directory, which must exist before the file can be written.
        std::filesystem::create_directories(std::filesystem::path(tree.file(name)).parent_path());
        testsupport::WriteFile(tree.file(name), content);
    }
    ProcResult Run(const std::string& url, std::vector<std::string> args, testsupport::RunOptions options = {})
    {
        // Server URL and store directory go after the test's own arguments, so every run uses this
        // fixture's temporary store.
        args.insert(args.end(), {"-u", url, "-i", home.path()});
        return testsupport::RunQuorvel(args, options);
    }
    std::string Stored(const std::string& name) const { return home.file("quorvel/" + name); }
    // The per-device attribute file, where a download records its build and date.
    std::string Settings(const std::string& serial) const { return ReadFile(Stored(serial + "/.settings")); }

    // tree is the server's file root; home is the tool's store root, with device data under
    // quorvel/.
    TempDir tree;
    TempDir home;
};

TEST_F(BuildListDownload, BuildListIsPrintedInVersionTextOrder)
{
    UpdateServerProcess server(tree.path());
    ProcResult r = Run(server.url(), {"-B", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Byte-wise text order: "1.9.4" < "10.0.0" < "2.1.0".
    std::vector<std::string> expected = {
        VERSION_LINE,
        "Build List for device [40F5849A]:",
        "",
        "Build          \tVersion        ",
        "99             \t1.9.4          ",
        "100            \t10.0.0         ",
        "125            \t2.1.0          ",
    };
    EXPECT_EQ(SplitLines(r.out), expected);
    // Listing asks only "hi" and "builds"; the "qu" step belongs to -G.
    EXPECT_EQ(Operations(server), (std::vector<std::string>{"hi", "builds"}));
}

TEST_F(BuildListDownload, BuildListFailuresPrintNoBuildsAndSucceed)
{
    struct Case { std::vector<std::string> serverArgs; const char* serial; const char* error; const char* shown; };
    const Case cases[] = {
        {{}, "ABCD", "Failed to retrieve builds for 0000ABCD\n", "0000ABCD"},
        {{"--status", "builds=500"}, "40F5849A", "Failed to retrieve builds for 40F5849A\n", "40F5849A"},
        {{"--status", "hi=503"}, "40F5849A", "Server request failed for %s\n", "40F5849A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        UpdateServerProcess server(tree.path(), c.serverArgs);
        ProcResult r = Run(server.url(), {"-B", "-d", c.serial});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, WithUrl(c.error, server.url()));
        EXPECT_EQ(SplitLines(r.out),
                  (std::vector<std::string>{VERSION_LINE, std::string("No builds found for device [") + c.shown + "]"}));
    }
    // An unused port gives a connection failure rather than an HTTP status, and -B still exits 0.
    std::string down = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/cgi/u";
    ProcResult r = Run(down, {"-B", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Server request failed for " + down + "\n");
}

TEST_F(BuildListDownload, GetDownloadsTheCurrentBuildIntoTheStore)
{
    UpdateServerProcess server(tree.path());
    ProcResult r = Run(server.url(), {"-G", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> expected = {
        VERSION_LINE,
        "Retrieving firmware for device with serial number 40F5849A",
        "No build specified",
        "Using Latest build",
        "Retrieving build 125",
        "Validating build 125 with server",
        "Build 125 is valid",
    };
    EXPECT_EQ(SplitLines(r.out), expected);
    // -G adds "qu" before "builds" and asks for "bird" only after the build has been validated.
    EXPECT_EQ(Operations(server), (std::vector<std::string>{"hi", "qu", "builds", "bird"}));
    EXPECT_EQ(ReadFile(Stored("40F5849A/125.bird")), ImageBytes(125));

    std::string settings = Settings("40F5849A");
    // The newlines on both sides make this match a whole line rather than a longer key.
    EXPECT_NE(settings.find("\nLATEST_DOWNLOAD=125.bird\n"), std::string::npos) << settings;
    std::smatch date;
    ASSERT_TRUE(std::regex_search(settings, date, std::regex("\nLAST_DOWNLOAD_DATE=(.*)\n"))) << settings;
    // ctime's layout: "Fri Mar 15 09:05:01 2024", day padded with a space.
    EXPECT_TRUE(std::regex_match(date[1].str(),
                                 std::regex("(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [ 123]\\d "
                                            "\\d\\d:\\d\\d:\\d\\d \\d{4}")))
        << date[1];
    // Only the key's presence is checked; its value is not.
    EXPECT_NE(settings.find("CREATED_TIME="), std::string::npos);
}

TEST_F(BuildListDownload, GetWithBuildKeepsEarlierDownloads)
{
    // With this file in the tree, the first -G stores build 100 instead of 125, as the checks
    // below show.
    Put("40F5849A/current", "100\n");
    UpdateServerProcess server(tree.path());
    ASSERT_EQ(Run(server.url(), {"-G", "-d", "40F5849A"}).status, 0);
    ProcResult r = Run(server.url(), {"-G", "-d", "40F5849A", "-b", "99"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_GE(lines.size(), 3u);
    // Index 2 follows the version line and the "Retrieving firmware for device" line.
    EXPECT_EQ(lines[2], "Retrieving firmware build 99");
    EXPECT_EQ(lines.back(), "Build 99 is valid");
    EXPECT_EQ(ReadFile(Stored("40F5849A/100.bird")), ImageBytes(100));
    EXPECT_EQ(ReadFile(Stored("40F5849A/99.bird")), ImageBytes(99));
    // Build 125 was never fetched, so the named build replaced the latest choice rather than
    // adding to it.
    EXPECT_FALSE(Exists(Stored("40F5849A/125.bird")));
    EXPECT_NE(Settings("40F5849A").find("\nLATEST_DOWNLOAD=99.bird\n"), std::string::npos);
}

TEST_F(BuildListDownload, BuildNotOnTheListFailsUnlessOverridden)
{
    UpdateServerProcess server(tree.path());
    ProcResult r = Run(server.url(), {"-G", "-d", "40F5849A", "-b", "98"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No valid build 98\n");
    EXPECT_EQ(SplitLines(r.out).back(), "Validating build 98 with server");
    // Validation fails before any "bird" request, so no image is asked for.
    EXPECT_EQ(Operations(server), (std::vector<std::string>{"hi", "qu", "builds"}));

    // With the check skipped, the server is asked for the image and has none.
    r = Run(server.url(), {"-G", "-d", "40F5849A", "-b", "98", "-OVERRIDE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Download failed\nFailed to retrieve a valid BIRD file\n");
    EXPECT_EQ(SplitLines(r.out).back(), "Override specified, skipping validation of build 98");
    EXPECT_FALSE(Exists(Stored("40F5849A/98.bird")));
}

TEST_F(BuildListDownload, OverrideDownloadsWhenTheBuildListIsUnavailable)
{
    UpdateServerProcess server(tree.path(), {"--status", "builds=500"});
    ProcResult r = Run(server.url(), {"-G", "-d", "40F5849A", "-b", "100"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No valid build 100\n");
    // The short form -OV is accepted too, and with it a failing build list no longer blocks the
    // download.
    r = Run(server.url(), {"-G", "-d", "40F5849A", "-b", "100", "-OV"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(Stored("40F5849A/100.bird")), ImageBytes(100));
}

TEST_F(BuildListDownload, GetFailures)
{
    struct Case {
        std::vector<std::string> serverArgs;
        std::vector<std::string> args;
        const char* error;
        const char* lastLine;
    };
    const Case cases[] = {
        {{}, {"-d", "ABCD"}, "No build information for device\n", "Using Latest build"},
        {{"--status", "qu=500"}, {"-d", "40F5849A", "-b", "125"}, "No build information for device\n",
         "Retrieving firmware build 125"},
        {{"--status", "bird=500"}, {"-d", "40F5849A"}, "Download failed\nFailed to retrieve a valid BIRD file\n",
         "Build 125 is valid"},
        {{"--status", "hi=500"}, {"-d", "40F5849A"}, "Server request failed for %s\n", "Using Latest build"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // A fresh store for each case, so an image stored by an earlier case cannot make a later
        // one pass.
        TempDir store;
        UpdateServerProcess server(tree.path(), c.serverArgs);
        std::vector<std::string> args = {"-G", "-u", server.url(), "-i", store.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcResult r = testsupport::RunQuorvel(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, WithUrl(c.error, server.url()));
        EXPECT_EQ(SplitLines(r.out).back(), c.lastLine);
        EXPECT_FALSE(Exists(store.file("quorvel/40F5849A/125.bird")));
    }
    // Server down: nothing is created in the store.
    std::string down = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/cgi/u";
    ProcResult r = Run(down, {"-G", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Server request failed for " + down + "\n");
    // Not even the device directory is created when the server cannot be reached.
    EXPECT_FALSE(Exists(Stored("40F5849A")));
}

TEST_F(BuildListDownload, EveryDownloadLeavesOneHistoryLine)
{
    UpdateServerProcess server(tree.path());
    // The tab inside the -l note comes out as a space in the history line, so the tab-separated
    // fields stay intact.
    EXPECT_EQ(Run(server.url(), {"-G", "-d", "40F5849A", "-l", "bench 3\tticket 812"}).status, 0);
    EXPECT_EQ(Run(server.url(), {"-G", "-d", "40F5849A", "-b", "98"}).status, 1);
    EXPECT_EQ(Run(server.url(), {"-G", "-d", "ABCD"}).status, 1);
    // -B adds no line: four runs leave three history lines, one per -G, failed ones included, with
    // "-" where no build was chosen.
    EXPECT_EQ(Run(server.url(), {"-B", "-d", "40F5849A"}).status, 0);
    EXPECT_EQ(HistoryLines(Stored("Quorvel.log")), (std::vector<std::string>{
                                                       "40F5849A\tdownload\t125\tok\tbench 3 ticket 812",
                                                       "40F5849A\tdownload\t98\tfailed\t",
                                                       "0000ABCD\tdownload\t-\tfailed\t",
                                                   }));

    // -k: a name in the storage directory, or a path.
    EXPECT_EQ(Run(server.url(), {"-G", "-d", "40F5849A", "-b", "99", "-k", "lab.log"}).status, 0);
    // A bare name given to -k is placed in the storage directory.
    EXPECT_EQ(HistoryLines(Stored("lab.log")), std::vector<std::string>{"40F5849A\tdownload\t99\tok\t"});
    EXPECT_EQ(Run(server.url(), {"-G", "-d", "40F5849A", "-b", "99", "-k", home.file("lab2.log")}).status, 0);
    EXPECT_EQ(HistoryLines(home.file("lab2.log")), std::vector<std::string>{"40F5849A\tdownload\t99\tok\t"});

    // A log that cannot be written fails the run; the image is stored all the same.
    std::filesystem::remove(Stored("40F5849A/100.bird"));
    ProcResult r = Run(server.url(), {"-G", "-d", "40F5849A", "-b", "100", "-k", home.file("no/such.log")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not write the history log: cannot write " + home.file("no/such.log") +
                         ": No such file or directory\n");
    EXPECT_EQ(ReadFile(Stored("40F5849A/100.bird")), ImageBytes(100));
}

TEST_F(BuildListDownload, InvalidBase64StoresNothingAndFails)
{
    UpdateServerProcess server(tree.path(), {"--bad-base64"});
    ProcResult r = Run(server.url(), {"-G", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "The BIRD file from the server is not valid Base64\n");
    EXPECT_EQ(SplitLines(r.out).back(), "Build 125 is valid");
    EXPECT_FALSE(Exists(Stored("40F5849A/125.bird")));
    EXPECT_EQ(Settings("40F5849A").find("LATEST_DOWNLOAD"), std::string::npos);
}

TEST_F(BuildListDownload, DownloadWhoseRecordCannotBeWrittenFails)
{
    // A directory where the attribute file belongs: the image can be stored,
    // the record of it cannot, and the next update would not find it.
    std::filesystem::create_directories(Stored("40F5849A/.settings"));
    UpdateServerProcess server(tree.path());
    ProcResult r = Run(server.url(), {"-G", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not record the download: cannot write " + Stored("40F5849A/.settings") +
                         ": Is a directory\n");
    EXPECT_EQ(ReadFile(Stored("40F5849A/125.bird")), ImageBytes(125));
}

TEST_F(BuildListDownload, PassingTheFileSizeLimitFailsTheDownloadWithALine)
{
    // ulimit -f 1: 512 bytes. Without handling, SIGXFSZ would end the run
    // with status 153, no message, and a temporary file left behind.
    UpdateServerProcess server(tree.path());
    // The shell sets the limit and then execs the tool, so the limit applies to the tool; "sh"
    // fills $0 so that "$@" holds the tool and its arguments.
    ProcResult r = testsupport::Run({"/bin/sh", "-c", "ulimit -f 1; exec \"$@\"", "sh", QUORVEL_BIN, "-G", "-d",
                                     "40F5849A", "-u", server.url(), "-i", home.path()});
    EXPECT_EQ(r.status, 1);
    // Exactly one line on stderr: the failure is reported instead of the process being killed
    // silently.
    EXPECT_EQ(SplitLines(r.err).size(), 1u) << r.err;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Stored("40F5849A")))
        names.push_back(entry.path().filename());
    // Only .settings remains: no partial image and no temporary file.
    EXPECT_EQ(names, std::vector<std::string>{".settings"});
}

TEST_F(BuildListDownload, RepliesWithOkayAndCarriageReturns)
{
    // "okay" passes the status test; CR LF lines still give build 125 and
    // clean build list fields, but an image line with a CR is not Base64.
    UpdateServerProcess server(tree.path(), {"--okay", "--crlf"});
    ProcResult r = Run(server.url(), {"-B", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 0);
    // Matching the whole line between newlines shows that no CR was left in the fields.
    EXPECT_NE(r.out.find("\n125            \t2.1.0          \n"), std::string::npos) << r.out;
    r = Run(server.url(), {"-G", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "The BIRD file from the server is not valid Base64\n");
    EXPECT_FALSE(Exists(Stored("40F5849A/125.bird")));
}

TEST_F(BuildListDownload, SpinnerTurnsOnlyOnATerminal)
{
    // Delaying the "bird" reply keeps the download going long enough for the spinner to pass
    // through all its frames.
    UpdateServerProcess server(tree.path(), {"--delay", "bird=600"});
    testsupport::RunOptions onPty;
    onPty.onPty = true;
    ProcResult r = Run(server.url(), {"-G", "-d", "40F5849A"}, onPty);
    EXPECT_EQ(r.status, 0);
    // 88 spaces between two carriage returns blank the spinner line after the download.
    const std::string clear = "\r" + std::string(88, ' ') + "\r";
    size_t at = 0;
    for (const char* frame : {".", "..", "...", "....", "....."}) {
        // Each search starts at the previous match, so the frames must appear in this order.
        at = r.out.find(std::string("\r (Downloading) ") + frame + "      \r", at);
        ASSERT_NE(at, std::string::npos) << frame << "\n" << r.out;
    }
    EXPECT_NE(r.out.find(clear, at), std::string::npos);
    EXPECT_EQ(ReadFile(Stored("40F5849A/125.bird")), ImageBytes(125));

    r = Run(server.url(), {"-G", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 0);
    // Without a terminal no carriage return is written at all.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

TEST_F(BuildListDownload, DebugLogShowsTheRequests)
{
    UpdateServerProcess server(tree.path());
    // With -X 0x20, the request URLs and the parsed current build are written to stderr.
    ProcResult r = Run(server.url(), {"-B", "-d", "40F5849A", "-X", "0x20"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("GET(" + server.url() + "?op=hi&rv=2&)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("GET(" + server.url() + "?op=builds&sn=40F5849A&)\n"), std::string::npos);
    EXPECT_NE(r.err.find("GetBuildList [125][2.1.0]\n"), std::string::npos);
}

TEST_F(BuildListDownload, GetThenUpdateHandsTheBuildOn)
{
    UpdateServerProcess server(tree.path());
    ProcResult r = Run(server.url(), {"-G", "-U", "-d", "40F5849A", "-b", "99"});
    EXPECT_EQ(ReadFile(Stored("40F5849A/99.bird")), ImageBytes(99));
    EXPECT_NE(r.out.find("Build 99 is valid\n"), std::string::npos);
    // No module is connected, so the update cannot succeed; it must work
    // on the build just downloaded, or say it is not available yet.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.find("Updating firmware with build: 99\n") != std::string::npos ||
                r.err.find("Firmware update is not available") != std::string::npos)
        << r.out << r.err;
}

TEST_F(BuildListDownload, DefaultServerAddressReachesTheServerWithItsDefaults)
{
    // In a private network namespace the default port is free for certain.
    std::string script =
        "mkfifo \"$HOME_DIR/started\"\n"
        "\"$SERVER\" --root \"$TREE\" > \"$HOME_DIR/started\" 2>/dev/null &\n"
        "read line < \"$HOME_DIR/started\"\n"
        "\"$QUORVEL\" -B -d 40F5849A -i \"$HOME_DIR\"\n"
        "rc=$?\n"
        "kill $!\n"
        "exit $rc\n";
    testsupport::RunOptions options;
    options.env = {"SERVER=" QUORVEL_UPDATESERVER_BIN, "QUORVEL=" QUORVEL_BIN, "TREE=" + tree.path(),
                   "HOME_DIR=" + home.path()};
    ProcResult r = testsupport::Run(
        {std::string(QUORVEL_SOURCE_DIR) + "/tools/netns/run-in-netns", "--", "/bin/sh", "-c", script}, options);
    // The wrapper's status 77 is taken as a skip, passing on its message.
    if (r.status == 77)
        GTEST_SKIP() << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // No -u was given, so this line can only come from the default server address reaching the
    // server.
    EXPECT_NE(r.out.find("125            \t2.1.0          \n"), std::string::npos) << r.out;
}

}  // namespace
