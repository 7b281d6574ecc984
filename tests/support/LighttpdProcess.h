#ifndef QUORVEL_LIGHTTPD_PROCESS_H
#define QUORVEL_LIGHTTPD_PROCESS_H

#include <string>

#include "BackgroundProcess.h"
#include "testsupport.h"

namespace testsupport {

// lighttpd from the system serving the update server program as a CGI
// program at /cgi/u over a firmware tree, on 127.0.0.1 only. The
// constructor returns once lighttpd says it started; the destructor stops it.
class LighttpdProcess {
public:
    // The lighttpd binary, or empty when it is not installed.
    static std::string Binary();

    explicit LighttpdProcess(const std::string& tree);

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }
    // What the CGI program logged, one line per request.
    std::string cgiLog() const { return ReadFile(dir_.file("cgi.log")); }
    // The configuration file, as README shows it.
    std::string configuration() const { return ReadFile(dir_.file("lighttpd.conf")); }

private:
    TempDir dir_;
    int port_;
    BackgroundProcess process_;
};

}  // namespace testsupport

#endif
