/*
 * Replaces HTTPRequest's network side with a scripted answer. Set stores one Reply in a file-wide
 * global, and both GET forms run it through _deliver. _deliver throws when transferFails is set;
 * otherwise it announces the body's length (or -1 when not announced), then feeds the body to the
 * sink in piece-sized chunks and returns the scripted status. A reply stays in force until the
 * next Set, so an input must set its reply before it calls GET.
 */
#include "ScriptedHTTP.h"

#include <stdexcept>

#include "HTTPRequest.h"

namespace {

ScriptedHTTP::Reply g_reply;

// The body in pieces, the announced length first.
long _deliver(HTTPBodySink& sink)
{
    if (g_reply.transferFails)
        throw std::runtime_error("Couldn't connect to server");
    sink.expect(g_reply.announced ? static_cast<int64_t>(g_reply.size) : -1);
    // The last chunk takes what is left: size 5 with piece 2 gives chunks of 2, 2 and 1.
    for (size_t at = 0; at < g_reply.size; at += g_reply.piece) {
        size_t length = g_reply.size - at < g_reply.piece ? g_reply.size - at : g_reply.piece;
        sink.process(reinterpret_cast<const char*>(g_reply.body + at), length);
    }
    return g_reply.status;
}

}  // namespace

long HTTPRequest::connectTimeoutMs = HTTPRequest::DEFAULT_CONNECT_TIMEOUT_MS;
long HTTPRequest::lowSpeedTimeS = HTTPRequest::DEFAULT_LOW_SPEED_TIME_S;
long HTTPRequest::smallReplyDeadlineMs = HTTPRequest::SMALL_REPLY_DEADLINE_MS;
long HTTPRequest::imageDeadlineFloorMs = HTTPRequest::IMAGE_DEADLINE_FLOOR_MS;

void ScriptedHTTP::Set(const Reply& reply)
{
    g_reply = reply;
}

// The request is not sent anywhere; only logs show it.
std::string HTTPRequest::BuildURL(const std::string& url, const Parameters&)
{
    return url;
}

HTTPResponse HTTPRequest::GET(const std::string& url, const Parameters& parameters, Fetch)
{
    HTTPResponse response(BuildURL(url, parameters));
    response.set_status(_deliver(response));
    return response;
}

long HTTPRequest::GET(const std::string&, const Parameters&, HTTPBodySink& sink, Fetch)
{
    return _deliver(sink);
}
