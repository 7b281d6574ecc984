/*
 * Talks to the update server: each call builds a parameter map, sends it through HTTPRequest::GET,
 * and accepts the reply only when the HTTP status is 200 and the first non-empty body line begins
 * with "ok". Buffered calls split the whole body into non-empty lines and read their fields by
 * position after that status line. The streaming GetBuild uses ImageReply instead, which keeps the
 * status line and passes the second line to an ImageTextSink without holding the body. A null
 * baseUrl selects DEFAULT_BASE_URL throughout.
 */
#include "UpdateServerRequest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "HTTPRequest.h"
#include "Log.h"

namespace {

const long HTTP_OK = 200;

std::string _serial_text(uint32_t serialNumber)
{
    // Eight upper-case hex digits plus the terminator: 0x1A2B becomes "00001A2B".
    char text[9];
    snprintf(text, sizeof text, "%08X", serialNumber);
    return text;
}

// Lines end at a line feed alone (a carriage return before it stays in the
// line); empty lines are skipped.
std::vector<std::string> _split_lines(const std::string& body)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos)
            end = body.size();
        // For "ok\n\nx", the segment between the two line feeds has end equal to start and is
        // skipped, giving {"ok", "x"}. Without a final line feed, start moves past the end and the
        // loop stops.
        if (end > start)
            lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The text up to the first carriage return or line feed.
std::string _until_line_end(const std::string& text, size_t from = 0)
{
    size_t end = text.find_first_of("\r\n", from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

HTTPRequest::Parameters _bird_parameters(uint32_t serialNumber, const std::string& firmware, const std::string& build,
                                         bool noCalibration)
{
    // std::map sorts the keys, so the query always reads bld, fw, no_cal, op, sn in that order.
    return {{"bld", build},
            {"fw", firmware},
            {"no_cal", noCalibration ? "true" : "false"},
            {"op", "bird"},
            {"sn", _serial_text(serialNumber)}};
}

std::string _url_of(const char* baseUrl)
{
    return baseUrl ? baseUrl : UpdateServerRequest::DEFAULT_BASE_URL;
}

// Whether a reply counts: status 200 and a status line that begins with
// "ok"; logs why not. body: the reply as far as it is kept.
bool _accepted(const char* name, long status, const std::string& statusLine, bool hasStatusLine,
               const std::string& body, const std::string& request)
{
    if (status != HTTP_OK) {
        if (std::string(name) == "ping")
            Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(status), body.c_str());
        else
            Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(status), body.c_str());
        return false;
    }
    // Only the first two bytes are compared, so "ok\r" and "okay" both pass. An empty body fails.
    if (!hasStatusLine || statusLine.compare(0, 2, "ok") != 0) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, request.c_str());
        return false;
    }
    return true;
}

// Performs the request and checks status and status line. On success the
// reply's lines are in `lines`, the status line first.
bool _request(const char* name, const char* baseUrl, const HTTPRequest::Parameters& parameters,
              std::vector<std::string>& lines)
{
    // Transfer failures, and a libcurl that cannot be loaded, arrive as runtime_error. On any
    // failure lines is left untouched.
    try {
        HTTPResponse response = HTTPRequest::GET(_url_of(baseUrl), parameters);
        std::vector<std::string> split = _split_lines(response.get_response());
        if (!_accepted(name, static_cast<long>(response.get_status()), split.empty() ? "" : split[0], !split.empty(),
                       response.get_response(), response.get_request()))
            return false;
        lines = std::move(split);
        return true;
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        return false;
    }
}

// A "bird" reply taken as it arrives: the status line kept, the image line
// (the next line that is not empty) handed to the sink, the rest dropped.
// The body's start is kept for the log of a failed request.
class ImageReply final : public HTTPBodySink {
public:
    explicit ImageReply(UpdateServerRequest::ImageTextSink& image) : image_(image) {}

    void expect(int64_t length) override { image_.expect(length); }
    void process(const char* data, size_t length) override
    {
        if (kept_.size() < KEPT_FOR_LOG)
            kept_.append(data, std::min(length, KEPT_FOR_LOG - kept_.size()));
        for (size_t at = 0; at < length;) {
            const char* end = static_cast<const char*>(memchr(data + at, '\n', length - at));
            size_t piece = (end ? static_cast<size_t>(end - data) : length) - at;
            if (piece > 0)
                takeLinePiece(data + at, piece);
            if (end)
                inLine_ = false;
            at += piece + (end ? 1 : 0);
        }
    }

    const std::string& statusLine() const { return status_; }
    bool hasStatusLine() const { return lines_ > 0; }
    const std::string& kept() const { return kept_; }

private:
    static constexpr size_t KEPT_FOR_LOG = 4096;

    void takeLinePiece(const char* piece, size_t length)
    {
        if (!inLine_) {
            inLine_ = true;
            ++lines_;
        }
        // Lines after the second are dropped. A carriage return that precedes a line feed reaches
        // the status or the sink along with the rest of the line.
        if (lines_ == 1)
            status_.append(piece, length);
        else if (lines_ == 2)
            image_.take(piece, length);
    }

    UpdateServerRequest::ImageTextSink& image_;
    std::string status_;
    std::string kept_;
    size_t lines_ = 0;     // lines begun, empty ones not counted
    bool inLine_ = false;
};

}  // namespace

std::string UpdateServerRequest::BaseUrlFromArgument(const std::string& argument)
{
    size_t hostStart = argument.find("://");
    hostStart = hostStart == std::string::npos ? 0 : hostStart + 3;
    if (argument.empty() || argument.find('/', hostStart) != std::string::npos)
        return argument;
    return argument + SERVER_PATH;
}

bool UpdateServerRequest::ping(const char* baseUrl)
{
    std::vector<std::string> lines;
    return _request("ping", baseUrl, {{"op", "hi"}, {"rv", "2"}}, lines);
}

bool UpdateServerRequest::QueryBuild(uint32_t serialNumber, std::string& build, std::string& firmware,
                                     const char* baseUrl)
{
    std::vector<std::string> lines;
    if (!_request("QueryBuild", baseUrl, {{"op", "qu"}, {"sn", _serial_text(serialNumber)}}, lines))
        return false;
    // build takes the second line verbatim, while firmware is cut at its first carriage return. A
    // short reply leaves the missing outputs untouched and still returns true.
    if (lines.size() > 1)
        build = lines[1];
    if (lines.size() > 2)
        firmware = _until_line_end(lines[2]);
    return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serialNumber, const std::string& firmware, const std::string& build,
                                   std::string& image, const char* baseUrl, bool noCalibration)
{
    std::vector<std::string> lines;
    if (!_request("GetBuild", baseUrl, _bird_parameters(serialNumber, firmware, build, noCalibration), lines))
        return false;
    // image is cleared only on success, so a failed request leaves the caller's previous text in
    // place.
    image.clear();
    if (lines.size() > 1)
        image = lines[1];
    return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serialNumber, const std::string& firmware, const std::string& build,
                                   ImageTextSink& image, const char* baseUrl, bool noCalibration)
{
    static const char* const NAME = "GetBuild";
    HTTPRequest::Parameters parameters = _bird_parameters(serialNumber, firmware, build, noCalibration);
    std::string url = _url_of(baseUrl);
    ImageReply reply(image);
    try {
        // The status is judged only after the transfer ends, so the sink may already hold the
        // image line when this returns false. The URL is rebuilt for the log because ImageReply
        // does not keep it.
        long status = HTTPRequest::GET(url, parameters, reply);
        return _accepted(NAME, status, reply.statusLine(), reply.hasStatusLine(), reply.kept(),
                         HTTPRequest::BuildURL(url, parameters));
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", NAME, e.what());
        return false;
    }
}

bool UpdateServerRequest::GetBuildList(uint32_t serialNumber, BuildList& builds, const char* baseUrl)
{
    static const char* const NAME = "GetBuildList";
    builds.clear();
    std::vector<std::string> lines;
    if (!_request(NAME, baseUrl, {{"op", "builds"}, {"sn", _serial_text(serialNumber)}}, lines))
        return false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", NAME, line.c_str());
        if (line.size() < 3)
            continue;
        size_t separator = line.find(';');
        // "B1;1.2\r" yields build "B1" and version "1.2". A line without ';' yields an empty
        // version. Lines under 3 bytes were skipped above.
        std::string build = _until_line_end(line.substr(0, separator));
        std::string version = separator == std::string::npos ? "" : _until_line_end(line, separator + 1);
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", NAME, build.c_str(), version.c_str());
        builds.emplace(build, version);  // a repeated build keeps its first entry
    }
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t fingerprint[4], uint32_t& serialNumber, uint32_t& build,
                                          const char* baseUrl)
{
    // The spaces go out as the "%20" separators the server expects.
    char value[64];
    // 4 × 8 hex digits plus 3 spaces come to 35 characters, well within 64. Encode turns each
    // space into %20.
    snprintf(value, sizeof value, "%08X %08X %08X %08X", fingerprint[0], fingerprint[1], fingerprint[2],
             fingerprint[3]);
    std::vector<std::string> lines;
    if (!_request("GetRecoveryInfo", baseUrl, {{"brief", "true"}, {"fp", value}, {"op", "fix"}}, lines))
        return false;
    lines.resize(3);  // absent lines read as empty
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", lines[0].c_str(),
             lines[1].c_str(), lines[2].c_str());
    if (!lines[1].empty())
        serialNumber = static_cast<uint32_t>(strtoul(lines[1].c_str(), nullptr, 16));
    if (!lines[2].empty())
        build = static_cast<uint32_t>(strtoul(lines[2].c_str(), nullptr, 0));
    return true;
}
