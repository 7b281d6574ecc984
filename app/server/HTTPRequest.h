#ifndef QUORVEL_HTTP_REQUEST_H
#define QUORVEL_HTTP_REQUEST_H

#include <map>
#include <string>

#include "HTTPResponse.h"

// HTTP GET over libcurl's easy interface. The calls of a run share one
// handle, so that they share one connection to the server (kept open between
// requests when the server allows); a call made while another runs, on
// another thread, waits for it to end.
class HTTPRequest {
public:
    // Query parameters, appended in ascending byte order of the keys.
    typedef std::map<std::string, std::string> Parameters;

    // Abort when the server has not accepted the connection within this time.
    static constexpr long DEFAULT_CONNECT_TIMEOUT_MS = 30000;
    // Abort when fewer than LOW_SPEED_LIMIT bytes per second arrive for this
    // many seconds: a server that accepts and then says nothing.
    static constexpr long DEFAULT_LOW_SPEED_TIME_S = 60;
    static constexpr long LOW_SPEED_LIMIT = 1;

    // What a request fetches sets how long it may take, counted from the
    // moment it went out (the connection time-out covers what comes before):
    // a server that keeps sending a byte now and then never trips the
    // low-speed limit, and must not hold a run for ever.
    enum class Fetch {
        // A reply of a few lines: it must be complete within
        // SMALL_REPLY_DEADLINE_MS.
        Reply,
        // An image: IMAGE_DEADLINE_FLOOR_MS (as long as the low-speed limit
        // lets a server be silent before it starts), plus the reply's size
        // at IMAGE_MIN_RATE bytes a second; the size is the announced one,
        // or what has arrived so far when none was announced.
        Image,
    };
    static constexpr long SMALL_REPLY_DEADLINE_MS = 5000;
    static constexpr long IMAGE_DEADLINE_FLOOR_MS = DEFAULT_LOW_SPEED_TIME_S * 1000;
    static constexpr long IMAGE_MIN_RATE = 16384;

    // Only tests shorten these; set them before any request thread starts.
    static long connectTimeoutMs;
    static long lowSpeedTimeS;
    static long smallReplyDeadlineMs;
    static long imageDeadlineFloorMs;

    // The URL, then "?" and key=value& for each parameter when there are any.
    // Values are percent-encoded outside the unreserved characters.
    static std::string BuildURL(const std::string& url, const Parameters& parameters);

    // Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~
    static std::string Encode(const std::string& value);

    // Performs the request. Throws std::runtime_error with libcurl's text when
    // the transfer fails, or with DEADLINE_TEXT when it ran past its deadline;
    // any HTTP status is returned, not thrown.
    static HTTPResponse GET(const std::string& url, const Parameters& parameters, Fetch fetch = Fetch::Reply);
    // The same, handing the body to the sink as it arrives instead of
    // keeping it; returns the HTTP status.
    static long GET(const std::string& url, const Parameters& parameters, HTTPBodySink& sink,
                    Fetch fetch = Fetch::Reply);

    // Begins the error text of a request that ran past its deadline.
    static constexpr const char* DEADLINE_TEXT = "No complete reply within";
};

#endif
