#include "ScriptedHTTP.h"

#include <stdexcept>

#include "HTTPRequest.h"

namespace {

ScriptedHTTP::Reply g_reply;

}  // namespace

long HTTPRequest::connectTimeoutMs = HTTPRequest::DEFAULT_CONNECT_TIMEOUT_MS;
long HTTPRequest::lowSpeedTimeS = HTTPRequest::DEFAULT_LOW_SPEED_TIME_S;

void ScriptedHTTP::Set(const Reply& reply)
{
    g_reply = reply;
}

HTTPResponse HTTPRequest::GET(const std::string& url, const Parameters&)
{
    if (g_reply.transferFails)
        throw std::runtime_error("Couldn't connect to server");
    HTTPResponse response(url);
    for (size_t at = 0; at < g_reply.size; at += g_reply.piece) {
        size_t length = g_reply.size - at < g_reply.piece ? g_reply.size - at : g_reply.piece;
        response.process(reinterpret_cast<const char*>(g_reply.body + at), length);
    }
    response.set_status(g_reply.status);
    return response;
}
