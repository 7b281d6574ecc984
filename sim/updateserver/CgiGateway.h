#ifndef UPDATESERVER_CGI_GATEWAY_H
#define UPDATESERVER_CGI_GATEWAY_H

#include <string>

#include "ServerOptions.h"

namespace updateserver {

// Started by a web server as a CGI program (RFC 3875), the server answers
// the one request the environment describes and exits, so a lab can serve
// firmware from the web server it already runs. The web server chooses the
// URL; Quorvel's -u names it.

// The firmware tree, when no --root is given (set by the web server's
// configuration, e.g. lighttpd's setenv.add-environment).
constexpr const char* CGI_ROOT_ENV = "QUORVEL_FIRMWARE_ROOT";

// True when a web server started this process for a request
// (GATEWAY_INTERFACE is set).
bool IsCgiRequest();

// Answers the request on standard output (a CGI header block, then the
// body) and logs it on standard error, which web servers keep in their
// error log. `optionError`, when not empty, is a command-line problem,
// answered with status 500 like a missing tree. Returns the exit status: 0
// once the reply was written.
int ServeCgiRequest(const ServerOptions& options, const std::string& optionError);

}  // namespace updateserver

#endif
