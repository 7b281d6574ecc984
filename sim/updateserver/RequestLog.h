#ifndef UPDATESERVER_REQUEST_LOG_H
#define UPDATESERVER_REQUEST_LOG_H

#include <string>

namespace updateserver {

// One line per request on standard error: local time, client address, the
// request line, the HTTP status, the operation and what was served (or why
// not). Control characters and non-ASCII bytes from the client are shown
// as "?", so a client cannot forge log lines.
void LogRequest(const std::string& peer, const std::string& line, int status, const std::string& operation,
                const std::string& note);

}  // namespace updateserver

#endif
