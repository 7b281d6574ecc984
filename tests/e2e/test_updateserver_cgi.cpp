// The update server program as a CGI program: the replies it writes for the
// request its environment describes, and Quorvel's -B and -G against
// lighttpd serving the same tree through it, compared with the standalone
// server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "LighttpdProcess.h"
#include "UpdateServerProcess.h"
#include "testsupport.h"

namespace {

using testsupport::ProcResult;
using testsupport::ReadFile;
using testsupport::SplitLines;
using testsupport::TempDir;

// 40F5849A: builds 99 (1.9.4) and 125 (2.1.0), current 125.
class CgiTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The device directory has to exist before the images and version files can be written
        // into it.
        std::filesystem::create_directories(tree.file("40F5849A"));
        // Each build's firmware pattern is seeded with its build number, so the 99 and 125 images
        // differ and a download of the wrong build would show in the later byte comparison.
        for (auto build : {std::make_pair(99, "1.9.4"), std::make_pair(125, "2.1.0")}) {
            std::string base = tree.file("40F5849A/" + std::to_string(build.first));
            std::string error;
            // A failed ASSERT here ends SetUp early, and the writer's error text is attached to
            // the failure message.
            ASSERT_TRUE(birdwriter::Image()
                            .Firmware(0x60000000, birdwriter::Pattern(3000, build.first))
                            .Info(build.first, build.second, 0x40F5849A, "Avolin")
                            .Write(base + ".bird", &error))
                << error;
            // The tree stores each build's version string beside its image as a newline-terminated
            // file.
            testsupport::WriteFile(base + ".version", std::string(build.second) + "\n");
        }
    }

    // The program started as a web server starts a CGI program.
    ProcResult Cgi(const std::vector<std::string>& env, const std::vector<std::string>& args = {})
    {
        // The program path comes first, then any command-line options the case supplies.
        std::vector<std::string> argv = {QUORVEL_UPDATESERVER_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::RunOptions options;
        // These mimic what a web server passes to a CGI program; the case's entries come after
        // them, and the POST and empty-root cases expect their later entry to take effect.
        options.env = {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "SCRIPT_NAME=/cgi/u",
                       "SERVER_PROTOCOL=HTTP/1.1", "REMOTE_ADDR=127.0.0.1", "REMOTE_PORT=40000",
                       "QUORVEL_FIRMWARE_ROOT=" + tree.path()};
        options.env.insert(options.env.end(), env.begin(), env.end());
        return testsupport::Run(argv, options);
    }

    ProcResult Quorvel(const std::string& url, const std::string& storage, const std::vector<std::string>& args)
    {
        // Server URL and storage directory go before the operation arguments.
        std::vector<std::string> all = {"-u", url, "-i", storage};
        all.insert(all.end(), args.begin(), args.end());
        return testsupport::RunQuorvel(all);
    }

    // Every test gets its own temporary firmware tree, filled by SetUp.
    TempDir tree;
};

// CgiReply builds the exact bytes expected on stdout: a CGI Status header instead of an HTTP
// status line, CRLF line ends, and a Content-Length equal to the body's byte count, e.g. 3 for
// "ok\n".
std::string CgiReply(int status, const char* text, const std::string& body)
{
    return "Status: " + std::to_string(status) + " " + text +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(CgiTree, AnswersTheRequestItsEnvironmentDescribes)
{
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::string reply;
    };
    const Case cases[] = {
        {{"QUERY_STRING=op=builds&sn=40F5849A&"}, {}, CgiReply(200, "OK", "ok\n99;1.9.4\n125;2.1.0\n")},
        {{"QUERY_STRING=op=qu&sn=40f5849a&"}, {}, CgiReply(200, "OK", "ok\n125\nstandard\n")},
        {{"QUERY_STRING=op=builds&sn=1234&"}, {}, CgiReply(404, "Not Found", "error: unknown device 00001234\n")},
        {{"QUERY_STRING=op=builds&sn=../etc&"}, {},
         CgiReply(400, "Bad Request", "error: sn must be 1 to 8 hexadecimal digits\n")},
        {{"QUERY_STRING=op=hi&rv=%zz"}, {}, CgiReply(400, "Bad Request", "error: malformed query string\n")},
        {{"QUERY_STRING=op=hi&rv=2&", "REQUEST_METHOD=POST"}, {},
         CgiReply(405, "Method Not Allowed", "error: only GET is served\n")},
        {{"QUERY_STRING=op=hi&rv=2&", "PATH_INFO=/other"}, {},
         CgiReply(404, "Not Found", "error: no such path (the server answers /cgi/u)\n")},
        // Without a tree it refuses rather than serve the web server's directory.
        {{"QUERY_STRING=op=hi&rv=2&", "QUORVEL_FIRMWARE_ROOT="}, {},
         CgiReply(500, "Internal Server Error", "error: no firmware tree configured: set QUORVEL_FIRMWARE_ROOT or --root\n")},
        {{"QUERY_STRING=op=builds&sn=40F5849A&", "QUORVEL_FIRMWARE_ROOT="}, {"--root", tree.path(), "--okay"},
         CgiReply(200, "OK", "okay\n99;1.9.4\n125;2.1.0\n")},
        {{"QUERY_STRING=op=hi&rv=2&"}, {"--bogus"},
         CgiReply(500, "Internal Server Error", "error: bad server configuration: unknown option --bogus\n")},
    };
    for (const Case& c : cases) {
        // The first env entry is the query string in most cases, which names the failing case.
        SCOPED_TRACE(c.env.front());
        ProcResult r = Cgi(c.env, c.args);
        // Exit status stays 0 even for 4xx and 5xx replies, because the outcome is carried by the
        // Status header.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.reply);
    }
    // The request's log line goes where the web server keeps a CGI program's errors.
    ProcResult r = Cgi({"QUERY_STRING=op=qu&sn=40F5849A&"});
    // Exactly one stderr line is expected for a single request.
    std::vector<std::string> log = SplitLines(r.err);
    ASSERT_EQ(log.size(), 1u) << r.err;
    // The line must hold client address and port, the reconstructed request line, the status and a
    // summary of the answer.
    EXPECT_NE(log[0].find(" 127.0.0.1:40000 \"GET /cgi/u?op=qu&sn=40F5849A& HTTP/1.1\" 200 qu 40F5849A current 125"),
              std::string::npos)
        << log[0];
    // With --quiet nothing at all is written to stderr.
    EXPECT_EQ(Cgi({"QUERY_STRING=op=qu&sn=40F5849A&"}, {"--quiet"}).err, "");
}

TEST_F(CgiTree, QuorvelListsAndDownloadsThroughLighttpdAsFromTheStandaloneServer)
{
    // Without lighttpd the comparison cannot run, so the test is skipped rather than failed.
    if (testsupport::LighttpdProcess::Binary().empty())
        GTEST_SKIP() << "lighttpd is not installed (Debian package lighttpd)";
    // Both servers serve the same tree, so any difference in Quorvel's output comes from the
    // transport.
    testsupport::LighttpdProcess web(tree.path());
    testsupport::UpdateServerProcess standalone(tree.path());
    // Separate storage directories keep one server's downloads from being found already present by
    // the other run.
    TempDir viaWeb, viaStandalone;

    for (const std::vector<std::string>& args : {std::vector<std::string>{"-B", "-d", "40F5849A"},
                                                  {"-G", "-d", "40F5849A"},
                                                  {"-G", "-d", "40F5849A", "-b", "99"},
                                                  {"-B", "-d", "1234"},
                                                  {"-G", "-d", "1234"}}) {
        // args[0] is the operation and args[2] the device serial.
        SCOPED_TRACE(args[0] + " " + args[2]);
        ProcResult web_ = Quorvel(web.url(), viaWeb.path(), args);
        ProcResult standalone_ = Quorvel(standalone.url(), viaStandalone.path(), args);
        // Status, stdout and stderr must all match, including for the unknown device 1234.
        EXPECT_EQ(web_.status, standalone_.status);
        EXPECT_EQ(web_.out, standalone_.out);
        EXPECT_EQ(web_.err, standalone_.err);
    }
    // -G without -b fetches the current build 125 and -b 99 fetches build 99, so both images
    // should be stored under quorvel/ and match the tree byte for byte.
    for (const char* image : {"40F5849A/125.bird", "40F5849A/99.bird"}) {
        std::string stored = ReadFile(viaWeb.file(std::string("quorvel/") + image));
        EXPECT_EQ(stored, ReadFile(tree.file(image))) << image;
    }
    // The requests went through the CGI program: hi, builds / hi, qu, builds, bird twice / ...
    std::string log = web.cgiLog();
    // Each request that lighttpd handed to the CGI program leaves one log line.
    EXPECT_EQ(SplitLines(log).size(), 14u) << log;
    // The explicit build 99 download must appear as a successful bird request.
    EXPECT_NE(log.find("\" 200 bird 40F5849A build 99 "), std::string::npos) << log;
}

}  // namespace
