/*
 * Runs the system's lighttpd in the foreground on an unused loopback port, serving the update
 * server program through CGI over a firmware tree. Construction writes the configuration into a
 * TempDir, starts lighttpd through /bin/sh with $0 as the binary, $1 as the configuration and 2>&1
 * so its error output reaches the pipe, then reads lines until the started message appears. dir_
 * and port_ are declared before process_, so both exist when the process arguments are built.
 */
#include "LighttpdProcess.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "UpdateServerProcess.h"

namespace testsupport {

namespace {

// lighttpd writes this to its error output once it listens.
const std::string STARTED = "server started";

// Creates the empty document root, then writes lighttpd.conf into dir. CGI error output goes to
// cgi.log through server.breakagelog, and the tree reaches the program as QUORVEL_FIRMWARE_ROOT.
std::string _configuration(const TempDir& dir, int port, const std::string& tree)
{
    std::filesystem::create_directories(dir.file("www"));
    std::string text = "server.document-root = \"" + dir.file("www") + "\"\n"
                       "server.bind = \"127.0.0.1\"\n"
                       "server.port = " + std::to_string(port) + "\n"
                       "server.breakagelog = \"" + dir.file("cgi.log") + "\"\n"
                       "server.modules += (\"mod_alias\", \"mod_cgi\", \"mod_setenv\")\n"
                       "alias.url = (\"/cgi/u\" => \"" QUORVEL_UPDATESERVER_BIN "\")\n"
                       "cgi.assign = (\"/quorvel-updateserver\" => \"\")\n"
                       "setenv.add-environment = (\"QUORVEL_FIRMWARE_ROOT\" => \"" + tree + "\")\n";
    WriteFile(dir.file("lighttpd.conf"), text);
    return dir.file("lighttpd.conf");
}

}  // namespace

std::string LighttpdProcess::Binary()
{
    // Tries the usual install directories in order and returns the first executable found. An
    // empty result tells callers that lighttpd is absent.
    for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"}) {
        std::string path = std::string(dir) + "/lighttpd";
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::string();
}

// Its error output (where "server started" appears) comes on the pipe that
// BackgroundProcess reads line by line.
LighttpdProcess::LighttpdProcess(const std::string& tree)
    : port_(UnusedPort()),
      process_({"/bin/sh", "-c", "exec \"$0\" -D -f \"$1\" 2>&1", Binary(), _configuration(dir_, port_, tree)},
               dir_.file("stderr"))
{
    std::string line, said;
    // An empty line means the output closed or the read timed out after ReadLine's default
    // time-out, and ends the loop as a failure. said collects every line for the exception
    // message.
    do {
        line = process_.ReadLine();
        said += line + "\n";
    } while (!line.empty() && line.find(STARTED) == std::string::npos);
    if (line.empty()) {
        process_.Kill();
        throw std::runtime_error("lighttpd did not start: " + said);
    }
}

}  // namespace testsupport
