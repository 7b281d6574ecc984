/*
 * Reads an HTTP request head from a socket and writes a plain-text reply. ReadRequest starts from
 * bytes left over from the previous request and lets _read_head read up to the blank line within a
 * deadline and size limit. It keeps whatever followed as pending for the next request and splits
 * the request line into method, path and query. Query strings go through ParseQuery and
 * PercentDecode. WriteReply builds the status line, headers and body as one string and sends until
 * every byte is out.
 */
#include "HttpExchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>

namespace updateserver {

namespace {

int _hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts either CRLF CRLF or a bare LF LF, whichever comes first, and returns the offset just
// past it; e.g. "GET / HTTP/1.1\n\n" gives 16.
size_t _head_end(const std::string& text)
{
    size_t crlf = text.find("\r\n\r\n"), lf = text.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf + 2 < lf))
        return crlf + 4;
    return lf == std::string::npos ? std::string::npos : lf + 2;
}

// Reads until the blank line that ends the head. 0 when complete, else the
// status to answer (-1 when the peer closed early).
int _read_head(int fd, std::string& head)
{
    // There is one deadline for the whole head, so a client that trickles bytes is still cut off
    // after REQUEST_TIMEOUT_MS.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(REQUEST_TIMEOUT_MS);
    char buffer[2048];
    for (;;) {
        if (_head_end(head) != std::string::npos)
            return 0;
        // The limit is checked between reads of up to 2048 bytes, so the head can pass
        // MAX_REQUEST_HEAD by one read before 413 is returned.
        if (head.size() > MAX_REQUEST_HEAD)
            return 413;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return 408;
        struct pollfd pfd = {fd, POLLIN, 0};
        int n = poll(&pfd, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        // A poll error other than EINTR gives -1, the same as a closed peer.
        if (n <= 0)
            return n == 0 ? 408 : -1;
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -1;
        head.append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace

bool ParseQuery(const std::string& text, std::map<std::string, std::string>& query)
{
    size_t start = 0;
    // The <= also visits the empty piece after a trailing '&', which is skipped; "a=1&&b" gives a
    // = "1" and b = "".
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            // A pair without '=' is a key with an empty value.
            size_t eq = pair.find('=');
            std::string key, value;
            if (!PercentDecode(pair.substr(0, eq), key) ||
                !PercentDecode(eq == std::string::npos ? "" : pair.substr(eq + 1), value))
                return false;
            query.emplace(key, value);
        }
        start = end + 1;
    }
    return true;
}

bool PercentDecode(const std::string& text, std::string& decoded)
{
    decoded.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // A '%' needs two characters after it, so "%4" at the end fails.
        if (i + 2 >= text.size())
            return false;
        int high = _hex_value(text[i + 1]), low = _hex_value(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        // For example, "%2F" gives 2 << 4 | 15 = 0x2F, the '/' character. A '+' is kept as is, not
        // turned into a space.
        decoded += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return true;
}

// The value of the header `name` (lower case) in the head, lower case; empty when absent.
std::string _header(const std::string& head, const std::string& name)
{
    // Starts after the first line, the request line; each later line up to the next LF is one
    // header.
    size_t at = head.find('\n');
    while (at != std::string::npos && at + 1 < head.size()) {
        size_t end = head.find('\n', at + 1);
        std::string line = head.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        size_t colon = line.find(':');
        std::string key = line.substr(0, colon);
        for (char& c : key)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        // A line without ':' becomes the whole key, but the colon check keeps it from matching.
        if (colon != std::string::npos && key == name) {
            std::string value;
            // Every space, tab and CR is dropped, not only those at the ends, and the value is
            // lower-cased, so "Keep-Alive" matches.
            for (char c : line.substr(colon + 1))
                if (c != ' ' && c != '\t' && c != '\r')
                    value += static_cast<char>(tolower(static_cast<unsigned char>(c)));
            return value;
        }
        at = end;
    }
    return "";
}

bool ReadRequest(int fd, HttpRequest& request, int& failStatus, std::string& pending)
{
    std::string head;
    // Bytes read past the previous request start this head; swap leaves pending empty until it is
    // set again below.
    head.swap(pending);
    int rc = _read_head(fd, head);
    // The request line is taken even on failure so the log can show what arrived.
    request.line = head.substr(0, head.find_first_of("\r\n"));
    if (rc != 0) {
        // A closed peer or read error reports 0 because there is no one left to answer.
        failStatus = rc < 0 ? 0 : rc;
        return false;
    }
    size_t end = _head_end(head);
    pending = head.substr(end);
    head.resize(end);
    // From here on, every failure is a malformed request.
    failStatus = 400;
    size_t sp1 = request.line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : request.line.find(' ', sp1 + 1);
    // The request line needs two spaces with "HTTP/" right after the second, so "GET /" alone
    // fails.
    if (sp2 == std::string::npos || request.line.compare(sp2 + 1, 5, "HTTP/") != 0)
        return false;
    // Only a value of exactly "keep-alive" keeps the connection; "keep-alive, upgrade" becomes
    // "keep-alive,upgrade" and does not.
    request.keepAlive = _header(head, "connection") == "keep-alive";
    request.method = request.line.substr(0, sp1);
    std::string target = request.line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t question = target.find('?');
    // The path is not percent-decoded; only the query is.
    request.path = target.substr(0, question);
    return question == std::string::npos || ParseQuery(target.substr(question + 1), request.query);
}

const char* StatusText(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Any other code gets the generic text "Status".
    default: return "Status";
    }
}

bool WriteReply(int fd, const HttpReply& reply, bool keepAlive)
{
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + StatusText(reply.status) +
                       "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(reply.body.size()) +
                       "\r\nConnection: " + (keepAlive ? "keep-alive" : "close") + "\r\n\r\n" + reply.body;
    size_t sent = 0;
    while (sent < text.size()) {
        // send may take only part of the text; the loop resumes where it stopped.
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace updateserver
