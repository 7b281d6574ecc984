/*
 * Serves a single HTTP request as a CGI program. The request line, path and query come from the
 * environment the web server sets. The firmware tree comes from --root or QUORVEL_FIRMWARE_ROOT.
 * The answer from UpdateOperations is printed as a CGI header block and body. Option, tree and
 * query problems are answered with an error status before any tree is opened, and each request is
 * logged unless quiet is set.
 */
#include "CgiGateway.h"

#include <cstdio>
#include <cstdlib>

#include "FirmwareTree.h"
#include "HttpExchange.h"
#include "RequestLog.h"
#include "UpdateOperations.h"

namespace updateserver {

namespace {

// An unset variable reads as empty.
std::string _env(const char* name)
{
    const char* value = getenv(name);
    return value ? value : "";
}

// The request line as a server log would show it.
HttpRequest _request_from_environment(bool& wellFormed)
{
    HttpRequest request;
    request.method = _env("REQUEST_METHOD");
    std::string pathInfo = _env("PATH_INFO");
    std::string query = _env("QUERY_STRING");
    request.line = request.method + " " + _env("SCRIPT_NAME") + pathInfo + (query.empty() ? "" : "?" + query) +
                   " " + _env("SERVER_PROTOCOL");
    // The web server already chose this program for the URL; only a path
    // beyond it names something the server does not have.
    request.path = pathInfo.empty() ? SERVER_PATH : pathInfo;
    wellFormed = ParseQuery(query, request.query);
    return request;
}

std::string _peer()
{
    std::string address = _env("REMOTE_ADDR");
    std::string port = _env("REMOTE_PORT");
    if (address.empty())
        return "-";
    // An address containing ':' is IPv6 and is bracketed before the port, e.g. "::1" and "5000"
    // give "[::1]:5000".
    bool v6 = address.find(':') != std::string::npos;
    return port.empty() ? address : (v6 ? "[" + address + "]:" : address + ":") + port;
}

bool _write_reply(const HttpReply& reply)
{
    // A CGI program gives its status in a "Status:" header rather than an HTTP status line.
    int written = printf("Status: %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n\r\n", reply.status,
                         StatusText(reply.status), reply.body.size());
    bool ok = written > 0 && fwrite(reply.body.data(), 1, reply.body.size(), stdout) == reply.body.size();
    // The flush happens even when printing failed, and both must succeed for a true result.
    return fflush(stdout) == 0 && ok;
}

HttpReply _failure(int status, const std::string& why, std::string& note)
{
    note = why;
    return {status, "error: " + why + "\n"};
}

}  // namespace

bool IsCgiRequest()
{
    return getenv("GATEWAY_INTERFACE") != nullptr;
}

int ServeCgiRequest(const ServerOptions& options, const std::string& optionError)
{
    bool wellFormed = false;
    HttpRequest request = _request_from_environment(wellFormed);
    // --root wins over the environment even when its value is empty, which then fails as an
    // unconfigured tree.
    std::string root = options.rootGiven ? options.root : _env(CGI_ROOT_ENV);
    std::string operation, note;
    HttpReply reply;
    if (!optionError.empty()) {
        reply = _failure(500, "bad server configuration: " + optionError, note);
    } else if (root.empty()) {
        reply = _failure(500, std::string("no firmware tree configured: set ") + CGI_ROOT_ENV + " or --root", note);
    } else if (!wellFormed) {
        reply = _failure(400, "malformed query string", note);
    } else {
        FirmwareTree tree(root);
        reply = UpdateOperations(tree, options.faults).Answer(request, operation, note);
    }
    if (!options.quiet)
        LogRequest(_peer(), request.line, reply.status, operation, note);
    return _write_reply(reply) ? 0 : 1;
}

}  // namespace updateserver
