// The update server program: what it serves from a hand-made tree, what it
// refuses, its request log and its fault switches.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "HTTPRequest.h"
#include "UpdateServerProcess.h"
#include "testsupport.h"

namespace {

using testsupport::TempDir;
using testsupport::UpdateServerProcess;
using testsupport::WriteFile;

// The status and body of one GET, so each table row can compare both.
struct Reply {
    long status;
    std::string body;
};

// Sends the query to the server's URL through HTTPRequest::GET and converts the status to long, so
// it compares directly with the table's expected values.
Reply Get(const UpdateServerProcess& server, const HTTPRequest::Parameters& parameters)
{
    HTTPResponse response = HTTPRequest::GET(server.url(), parameters);
    return {static_cast<long>(response.get_status()), response.get_response()};
}

// Sends raw bytes and returns everything the server answers.
std::string RawExchange(int port, const std::string& request)
{
    // Connecting to the loopback address on the given port; a refused connect returns an empty
    // string, which the callers' status-line prefix checks then fail on.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return "";
    }
    // The request goes out in a single write, and a short write only fails the expectation;
    // nothing is retried.
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buffer[1024];
    ssize_t n;
    // Reads until read returns 0 or an error, so this returns only once the server has ended the
    // connection.
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        reply.append(buffer, static_cast<size_t>(n));
    close(fd);
    return reply;
}

// 40F5849A: builds 99 and 125, current 125 by being highest; 2181F0EE: a
// "current" file and a firmware identifier; DEADDEAD: the default recovery.
class ServerTree : public ::testing::Test {
protected:
    // Besides the valid images, 40F5849A holds a non-image file, a zero-padded name, a non-numeric
    // name and a directory named 200.bird, which the cases expect to be left out or refused;
    // "secret" sits at the root, outside any device directory, as the target of the path tests.
    void SetUp() override
    {
        Put("40F5849A/125.bird", "hello");
        Put("40F5849A/125.version", "2.1.0\n");
        Put("40F5849A/99.bird", "x");
        Put("40F5849A/99.version", "1.9.4\n");
        Put("40F5849A/notes.txt", "not an image");
        Put("40F5849A/0100.bird", "not canonical");
        Put("40F5849A/abc.bird", "not a number");
        std::filesystem::create_directories(tree.file("40F5849A/200.bird"));
        Put("2181F0EE/7.bird", "seven");
        Put("2181F0EE/8.bird", "eight");
        // The spaces around the number are accepted, since qu answers 7 for this device, and 7
        // wins over the higher 8.
        Put("2181F0EE/current", " 7 \n");
        Put("2181F0EE/firmware", "lab-fw\n");
        Put("DEADDEAD/3.bird", "rescue");
        // Each line holds four fingerprint words, a device and an optional build; "#" starts a
        // comment and blank lines are skipped. The 2181F0EE line has no build, so fix answers that
        // device's current build, 7. The "zz" line makes the matching fix request fail with 500.
        Put("fingerprints", "# words serial build\n"
                            "0A1B2C3D 00000001 DEADBEEF 12345678  40F5849A 99\n"
                            "\n"
                            "1 2 3 4 2181F0EE   # current build\n"
                            "5 6 7 8 zz 1\n");
        Put("secret", "outside");
    }
    // Creates the parent directories first, so a nested name such as "40F5849A/125.bird" needs
    // only one call.
    void Put(const std::string& name, const std::string& content)
    {
        std::filesystem::path path = tree.file(name);
        std::filesystem::create_directories(path.parent_path());
        WriteFile(path, content);
    }

    // A fresh directory for each test, given to every server as its root.
    TempDir tree;
};

TEST_F(ServerTree, AnswersTheFiveOperations)
{
    UpdateServerProcess server(tree.path());
    struct Case { HTTPRequest::Parameters query; long status; const char* body; };
    // The builds answer lists builds in ascending order, each with its version file's text or
    // "unknown", and leaves out notes.txt, 0100.bird, abc.bird and the 200.bird directory. Fix
    // compares the words as hex numbers, so "00000001" matches "1", and a fingerprint with no
    // match falls back to DEADDEAD. A short serial such as 1234 is reported zero-padded to eight
    // digits. A directory named like an image answers 404, the same as a build with no file.
    const Case cases[] = {
        {{{"op", "hi"}, {"rv", "2"}}, 200, "ok\n"},
        {{{"op", "qu"}, {"sn", "40F5849A"}}, 200, "ok\n125\nstandard\n"},
        {{{"op", "qu"}, {"sn", "2181f0ee"}}, 200, "ok\n7\nlab-fw\n"},
        {{{"op", "builds"}, {"sn", "40F5849A"}}, 200, "ok\n99;1.9.4\n125;2.1.0\n"},
        {{{"op", "builds"}, {"sn", "2181F0EE"}}, 200, "ok\n7;unknown\n8;unknown\n"},
        {{{"op", "bird"}, {"sn", "40F5849A"}, {"bld", "125"}, {"fw", "x"}, {"no_cal", "false"}}, 200,
         "ok\naGVsbG8=\n"},
        {{{"op", "bird"}, {"sn", "2181F0EE"}, {"bld", "0"}}, 200, "ok\nc2V2ZW4=\n"},
        {{{"op", "bird"}, {"sn", "2181F0EE"}, {"bld", "8"}}, 200, "ok\nZWlnaHQ=\n"},
        {{{"op", "fix"}, {"fp", "0A1B2C3D 00000001 DEADBEEF 12345678"}, {"brief", "true"}}, 200,
         "ok\n40F5849A\n99\n"},
        {{{"op", "fix"}, {"fp", "00000001 00000002 00000003 00000004"}}, 200, "ok\n2181F0EE\n7\n"},
        {{{"op", "fix"}, {"fp", "00000009 00000002 00000003 00000004"}}, 200, "ok\nDEADDEAD\n3\n"},
        {{{"op", "fix"}, {"fp", "5 6 7 8"}}, 500, "error: fingerprints: bad serial number zz\n"},
        {{{"op", "qu"}, {"sn", "1234"}}, 404, "error: unknown device 00001234\n"},
        {{{"op", "builds"}, {"sn", "1234"}}, 404, "error: unknown device 00001234\n"},
        {{{"op", "bird"}, {"sn", "40F5849A"}, {"bld", "100"}}, 404,
         "error: no image of build 100 for device 40F5849A\n"},
        {{{"op", "bird"}, {"sn", "40F5849A"}, {"bld", "200"}}, 404,
         "error: no image of build 200 for device 40F5849A\n"},
        {{{"op", "nope"}}, 400, "error: unknown operation\n"},
        {{}, 400, "error: unknown operation\n"},
    };
    // Labels a failing row with its query string, which BuildURL forms from an empty base URL.
    for (const Case& c : cases) {
        SCOPED_TRACE(HTTPRequest::BuildURL("", c.query));
        Reply reply = Get(server, c.query);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST_F(ServerTree, RefusesValuesThatAreNotPlainNumbers)
{
    UpdateServerProcess server(tree.path());
    // Each value breaks the rule of one to eight hex digits in its own way: path pieces, nine
    // digits, empty, a sign, a leading space, a 0x prefix, or a letter that is not a hex digit.
    const char* serials[] = {"../secret", "..", "40F5849A/..", "/etc", "123456789", "", "+1", "-1", " 1",
                             "0x12", "4O"};
    for (const char* sn : serials) {
        SCOPED_TRACE(sn);
        Reply reply = Get(server, {{"op", "qu"}, {"sn", sn}});
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, "error: sn must be 1 to 8 hexadecimal digits\n");
        // The bird operation refuses the same serials, before it ever looks at bld.
        EXPECT_EQ(Get(server, {{"op", "bird"}, {"sn", sn}, {"bld", "125"}}).status, 400);
    }
    // 4294967296 is 2^32 and still has only ten digits, so a build number is refused once it
    // exceeds 32 bits unsigned, not only when it is too long.
    const char* builds[] = {"../../secret", "125/..", "12345678901", "4294967296", "-1", "1e3", "", " 125"};
    for (const char* bld : builds) {
        SCOPED_TRACE(bld);
        Reply reply = Get(server, {{"op", "bird"}, {"sn", "40F5849A"}, {"bld", bld}});
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, "error: bld must be a decimal build number\n");
    }
    // Exactly four words separated by single spaces: three, five, a doubled space, a path piece or
    // nothing are all refused.
    const char* fingerprints[] = {"1 2 3", "1 2 3 4 5", "1  2 3 4", "../x 2 3 4", ""};
    for (const char* fp : fingerprints) {
        SCOPED_TRACE(fp);
        EXPECT_EQ(Get(server, {{"op", "fix"}, {"fp", fp}}).status, 400);
    }
    // Escapes are decoded before the check, so an encoded path is refused the same way.
    std::string raw = RawExchange(server.port(), "GET /cgi/u?op=qu&sn=%2E%2E%2Fsecret HTTP/1.0\r\n\r\n");
    // Only the status and the absence of the root file's content are checked.
    EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 400");
    EXPECT_EQ(raw.find("outside"), std::string::npos);
}

TEST_F(ServerTree, RefusesOtherPathsMethodsAndMalformedRequests)
{
    UpdateServerProcess server(tree.path());
    struct Case { const char* request; const char* statusLine; };
    // Bare \n line ends are accepted like \r\n. Any path other than /cgi/u gets 404, dot segments
    // included. Methods other than GET get 405, and a bad escape or a line that is no request gets
    // 400. The status line says HTTP/1.1 even for 1.0 requests.
    const Case cases[] = {
        {"GET /cgi/u?op=hi HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET /cgi/u?op=hi HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200 OK\r\n"},
        {"GET /secret HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"GET /cgi/u/../secret?op=hi HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"POST /cgi/u?op=hi HTTP/1.0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
        {"GET /cgi/u?op=qu&sn=%zz HTTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string reply = RawExchange(server.port(), c.request);
        EXPECT_EQ(reply.substr(0, std::string(c.statusLine).size()), c.statusLine);
        // No request here asks to keep the connection, so every reply, errors included, announces
        // that it closes.
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    }
    std::string big = "GET /cgi/u?op=hi&x=" + std::string(20000, 'a') + " HTTP/1.0\r\n\r\n";
    // A query of 20000 bytes is refused with 413 instead of being parsed.
    EXPECT_EQ(RawExchange(server.port(), big).substr(0, 12), "HTTP/1.1 413");
}

// A client that asks to keep the connection gets each of its requests
// answered on it, with the length that tells where each reply ends; the
// connection closes once a request does not ask for more.
TEST_F(ServerTree, KeepsTheConnectionWhileTheClientAsks)
{
    UpdateServerProcess server(tree.path());
    std::string keep = "GET /cgi/u?op=hi HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n";
    std::string last = "GET /cgi/u?op=qu&sn=40F5849A HTTP/1.1\r\nHost: x\r\n\r\n";
    // All three sent at once: what follows a request's head is the next one.
    std::string reply = RawExchange(server.port(), keep + keep + last);
    std::vector<std::string> statusLines;
    // Cuts each status line from a "HTTP/1.1 " up to its CRLF; three are expected, one per
    // request.
    for (size_t at = reply.find("HTTP/1.1 "); at != std::string::npos; at = reply.find("HTTP/1.1 ", at + 1))
        statusLines.push_back(reply.substr(at, reply.find("\r\n", at) - at));
    EXPECT_EQ(statusLines, std::vector<std::string>(3, "HTTP/1.1 200 OK")) << reply;
    // The first two replies echo keep-alive. The last request does not ask for it, so its reply
    // announces close.
    size_t first = reply.find("Connection: keep-alive\r\n");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(reply.find("Connection: keep-alive\r\n", first + 1), std::string::npos);
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(reply.find("\r\n\r\nok\n125\n"), std::string::npos) << "the last request's answer";
    // Each of the three requests on the one connection is logged on its own line.
    EXPECT_EQ(testsupport::SplitLines(server.log()).size(), 3u);
}

TEST_F(ServerTree, LogsOneLinePerRequest)
{
    UpdateServerProcess server(tree.path());
    Get(server, {{"op", "qu"}, {"sn", "40F5849A"}});
    Get(server, {{"op", "qu"}, {"sn", "../secret"}});
    // The query carries an ESC byte, to show how the log renders control characters.
    RawExchange(server.port(), std::string("GET /cgi/u?op=hi&x=\x1b[2J HTTP/1.0\r\n\r\n"));
    std::vector<std::string> lines = testsupport::SplitLines(server.log());
    ASSERT_EQ(lines.size(), 3u) << server.log();
    // The line carries the client's address followed by a port.
    EXPECT_NE(lines[0].find(" 127.0.0.1:"), std::string::npos);
    // The logged request line ends the query with "&", and the fields after the status give the
    // op, the serial, "current" as the way the build was chosen, the build, and "standard".
    EXPECT_NE(lines[0].find("\"GET /cgi/u?op=qu&sn=40F5849A& HTTP/1.1\" 200 qu 40F5849A current 125 standard"),
              std::string::npos)
        << lines[0];
    // A refused request logs its status, its op and the error text in place of the answer fields.
    EXPECT_NE(lines[1].find("400 qu sn must be 1 to 8 hexadecimal digits"), std::string::npos) << lines[1];
    // Control characters from the client do not reach the log.
    EXPECT_NE(lines[2].find("\"GET /cgi/u?op=hi&x=?[2J HTTP/1.0\" 200 hi"), std::string::npos) << lines[2];
}

// Three servers, each in its own scope, so each one stops before the next starts.
TEST_F(ServerTree, FaultSwitches)
{
    {
        // --status op=code forces the code on that op alone, with the body "error: forced status
        // N"; qu, not named, still answers 200.
        UpdateServerProcess server(tree.path(), {"--status", "bird=503", "--status", "hi=500"});
        EXPECT_EQ(Get(server, {{"op", "hi"}}).status, 500);
        Reply bird = Get(server, {{"op", "bird"}, {"sn", "40F5849A"}, {"bld", "125"}});
        EXPECT_EQ(bird.status, 503);
        EXPECT_EQ(bird.body, "error: forced status 503\n");
        EXPECT_EQ(Get(server, {{"op", "qu"}, {"sn", "40F5849A"}}).status, 200);
    }
    {
        UpdateServerProcess server(tree.path(), {"--okay", "--crlf", "--bad-base64"});
        // --okay replaces "ok", --crlf ends each line with \r\n, and --bad-base64 drops the
        // trailing "=" that the normal image line has.
        EXPECT_EQ(Get(server, {{"op", "qu"}, {"sn", "40F5849A"}}).body, "okay\r\n125\r\nstandard\r\n");
        EXPECT_EQ(Get(server, {{"op", "bird"}, {"sn", "40F5849A"}, {"bld", "125"}}).body, "okay\r\naGVsbG8\r\n");
    }
    {
        // Only qu is delayed: hi must stay under 300 ms, while qu takes at least that long.
        UpdateServerProcess server(tree.path(), {"--delay", "qu=300"});
        auto start = std::chrono::steady_clock::now();
        Get(server, {{"op", "hi"}});
        auto afterHi = std::chrono::steady_clock::now();
        Get(server, {{"op", "qu"}, {"sn", "40F5849A"}});
        auto afterQu = std::chrono::steady_clock::now();
        EXPECT_GE(afterQu - afterHi, std::chrono::milliseconds(300));
        EXPECT_LT(afterHi - start, std::chrono::milliseconds(300));
    }
}

TEST(UpdateServerProgram, OptionsAndStartUp)
{
    // --help exits with 0 and names the default listen address.
    testsupport::ProcResult help = testsupport::Run({QUORVEL_UPDATESERVER_BIN, "--help"});
    EXPECT_EQ(help.status, 0);
    // Its default address is the one Quorvel asks when -u is not given.
    EXPECT_NE(help.out.find("--listen HOST:PORT  address to listen on (default " QUORVEL_DEFAULT_SERVER_HOST),
              std::string::npos)
        << help.out;
    // An unknown option, an address without a colon, a non-numeric status, a delay for an unknown
    // op and --root without a value each exit with 2 and print the usage to stderr.
    for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"--listen", "nocolon"},
                                          {"--status", "bird=abc"}, {"--delay", "zz=1"}, {"--root"}}) {
        args.insert(args.begin(), QUORVEL_UPDATESERVER_BIN);
        testsupport::ProcResult r = testsupport::Run(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_NE(r.err.find("Usage: quorvel-updateserver"), std::string::npos);
    }

    TempDir dir;
    std::string portFile = dir.file("port");
    UpdateServerProcess server(dir.path(), {"--port-file", portFile});
    // The port file holds the listening port followed by a newline.
    EXPECT_EQ(testsupport::ReadFile(portFile), std::to_string(server.port()) + "\n");
    // A second server on the same port fails to start and says why.
    testsupport::ProcResult clash =
        testsupport::Run({QUORVEL_UPDATESERVER_BIN, "--root", dir.path(), "--listen", server.hostPort()});
    // Failing to listen exits with 1, which sets it apart from the usage errors' 2, and names the
    // address.
    EXPECT_EQ(clash.status, 1);
    EXPECT_NE(clash.err.find("cannot listen on 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
}

}  // namespace
