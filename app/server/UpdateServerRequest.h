#ifndef QUORVEL_UPDATE_SERVER_REQUEST_H
#define QUORVEL_UPDATE_SERVER_REQUEST_H

#include <cstdint>
#include <map>
#include <string>

// The five requests to the update server. Each is one HTTP GET on the base
// URL (which already holds the path, normally ending in "/cgi/u") with a
// query string, answered by lines of text whose first line begins with "ok"
// on success. A null base URL means DEFAULT_BASE_URL. No operation throws:
// every failure is logged under DEBUG_ServerComm and returns false, leaving
// the outputs as they were (except the build map, emptied first).
class UpdateServerRequest {
public:
    // Build number text -> version text, ordered byte-wise by build text.
    typedef std::map<std::string, std::string> BuildList;

// The path of the server's request handler, part of every base URL.
#define QUORVEL_SERVER_PATH "/cgi/u"
    static constexpr const char* SERVER_PATH = QUORVEL_SERVER_PATH;
    // host:port of the server asked when the user names none (a build setting).
    static constexpr const char* DEFAULT_HOST = QUORVEL_DEFAULT_SERVER_HOST;
    static constexpr const char* DEFAULT_BASE_URL = "http://" QUORVEL_DEFAULT_SERVER_HOST QUORVEL_SERVER_PATH;

    // The base URL a user's server argument names: a full URL with a path is
    // taken as it is; a bare host[:port] (or scheme://host[:port]) gets
    // SERVER_PATH, without which it would miss the request handler.
    static std::string BaseUrlFromArgument(const std::string& argument);

    static bool ping(const char* baseUrl = nullptr);

    // The current build and the firmware identifier, each set only when its
    // reply line is present.
    static bool QueryBuild(uint32_t serialNumber, std::string& build, std::string& firmware,
                           const char* baseUrl = nullptr);

    // The Base64 text of the image of the build.
    static bool GetBuild(uint32_t serialNumber, const std::string& firmware, const std::string& build,
                         std::string& image, const char* baseUrl = nullptr, bool noCalibration = false);

    // Takes the image text of a "bird" reply while it arrives.
    class ImageTextSink {
    public:
        virtual ~ImageTextSink() = default;
        // The reply's announced length (-1: none), before any text.
        virtual void expect(int64_t replyLength) { (void)replyLength; }
        // The next piece of the image line (never empty; no line feed).
        virtual void take(const char* text, size_t length) = 0;
    };
    // The same request, handing the image text to the sink piece by piece
    // as it arrives instead of keeping it; the sink sees nothing when the
    // reply has no image line. Also handed over when the reply then fails.
    static bool GetBuild(uint32_t serialNumber, const std::string& firmware, const std::string& build,
                         ImageTextSink& image, const char* baseUrl = nullptr, bool noCalibration = false);

    static bool GetBuildList(uint32_t serialNumber, BuildList& builds, const char* baseUrl = nullptr);

    // The device's serial number and the build to recover it with, each set
    // only when its reply line is present.
    static bool GetRecoveryInfo(const uint32_t fingerprint[4], uint32_t& serialNumber, uint32_t& build,
                                const char* baseUrl = nullptr);
};

#endif
