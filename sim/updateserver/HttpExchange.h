#ifndef UPDATESERVER_HTTP_EXCHANGE_H
#define UPDATESERVER_HTTP_EXCHANGE_H

#include <map>
#include <string>

namespace updateserver {

// One HTTP request as far as this server cares: no body.
struct HttpRequest {
    std::string line;    // the request line, for the log
    std::string method;
    std::string path;    // the target up to "?"
    std::map<std::string, std::string> query;  // decoded; the first of a repeated key wins
    // The client asks to keep the connection for further requests
    // ("Connection: keep-alive"); without that each reply closes it.
    bool keepAlive = false;
};

struct HttpReply {
    int status = 200;
    std::string body;
};

constexpr int REQUEST_TIMEOUT_MS = 10000;  // a client that says nothing is dropped
constexpr size_t MAX_REQUEST_HEAD = 16384;

// Reads and parses the request head. pending holds bytes read past the
// previous request on the same connection, and keeps those read past this
// one. False with the status to answer (400, 408, 413, or 0 when the peer
// went away).
bool ReadRequest(int fd, HttpRequest& request, int& failStatus, std::string& pending);
// Writes the reply, saying whether the connection stays open for another
// request; false when the peer went away.
bool WriteReply(int fd, const HttpReply& reply, bool keepAlive = false);
const char* StatusText(int status);
// Percent-decoding; false on a malformed escape.
bool PercentDecode(const std::string& text, std::string& decoded);
// A query string ("op=qu&sn=1") into the map, each key and value decoded;
// false on a malformed escape.
bool ParseQuery(const std::string& text, std::map<std::string, std::string>& query);

}  // namespace updateserver

#endif
