// libFuzzer target for the update server client's reading of replies: the
// status line, the current build, build lists, recovery information and the
// Base64 image text, and the decoding of that text. The server is scripted
// (ScriptedHTTP.cpp stands in for libcurl). The input:
//   byte 0      bits 0-2: the request (ping, current build, image, build
//               list, recovery information); bit 3: the transfer fails;
//               bits 4-5: the HTTP status (200, 404, 500, 302); bit 6: the
//               body's length is not announced
//   byte 1      the size of the pieces the body arrives in (+1)
//   the rest    the reply's body
// A request that fails leaves every output as it was (the build list
// emptied); what a request takes from a line never holds a line end. An
// image taken as it arrives is the image line of the whole reply, and its
// text decoded piece by piece is the text decoded whole; a text that decodes
// gives three bytes for every four characters less its padding, and every
// text of Base64 characters in whole groups decodes.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzLog.h"
#include "ScriptedHTTP.h"
#include "UpdateServerRequest.h"
#include "base64.h"

namespace {

enum Request { PING, QUERY_BUILD, GET_BUILD, GET_BUILD_LIST, GET_RECOVERY_INFO, REQUESTS };
const long STATUSES[] = {200, 404, 500, 302};
const uint32_t SERIAL = 0x40F5849A;
const char* const URL = "http://127.0.0.1:1/cgi/u";
const char* const UNTOUCHED = "untouched";
const uint32_t UNTOUCHED_NUMBER = 0xDEADBEEF;
const size_t HEADER_SIZE = 2;

bool HoldsLineEnd(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

bool IsBase64Character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The image text as the download takes it: decoded piece by piece as it
// arrives, and kept as text to be compared.
class ImageText final : public UpdateServerRequest::ImageTextSink {
public:
    ImageText() : decoder_([this](const uint8_t* data, size_t length) { bytes.insert(bytes.end(), data, data + length); })
    {
    }
    void take(const char* data, size_t length) override
    {
        if (length == 0 || memchr(data, '\n', length))
            __builtin_trap();
        seen = true;
        text.append(data, length);
        decoder_.Feed(data, length);
    }
    bool valid() const { return decoder_.Finish(); }

    bool seen = false;
    std::string text;
    std::vector<uint8_t> bytes;

private:
    Base64Decoder decoder_;
};

void CheckDecoding(const std::string& text)
{
    size_t length = 0;
    std::unique_ptr<uint8_t[]> bytes = base64_decode(text.data(), text.size(), &length);
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    if (bytes && length != text.size() / 4 * 3 - padding)
        __builtin_trap();
    if (bytes && bytes[length] != 0)
        __builtin_trap();
    bool plain = text.size() % 4 == 0;
    for (char c : text)
        plain = plain && IsBase64Character(c);
    if (plain && !bytes)
        __builtin_trap();
}

void Ask(Request request)
{
    bool answered = false;
    std::string build = UNTOUCHED, firmware = UNTOUCHED, image = UNTOUCHED;
    uint32_t serialNumber = UNTOUCHED_NUMBER, recoveryBuild = UNTOUCHED_NUMBER;
    UpdateServerRequest::BuildList builds = {{"stale", "entry"}};
    const uint32_t fingerprint[4] = {1, 2, 3, 4};
    switch (request) {
    case PING: UpdateServerRequest::ping(URL); return;
    case QUERY_BUILD:
        answered = UpdateServerRequest::QueryBuild(SERIAL, build, firmware, URL);
        if (!answered && (build != UNTOUCHED || firmware != UNTOUCHED))
            __builtin_trap();
        if (answered && (HoldsLineEnd(firmware) || build.find('\n') != std::string::npos))
            __builtin_trap();
        return;
    case GET_BUILD: {
        answered = UpdateServerRequest::GetBuild(SERIAL, "fw", "102", image, URL);
        if (!answered && image != UNTOUCHED)
            __builtin_trap();
        ImageText streamed;
        if (UpdateServerRequest::GetBuild(SERIAL, "fw", "102", streamed, URL) != answered)
            __builtin_trap();
        if (!answered)
            return;
        if (image.find('\n') != std::string::npos || streamed.text != image || streamed.seen != !image.empty())
            __builtin_trap();
        CheckDecoding(image);
        size_t length = 0;
        std::unique_ptr<uint8_t[]> whole = base64_decode(image.data(), image.size(), &length);
        if (streamed.valid() != (whole != nullptr)
            || (whole && std::vector<uint8_t>(whole.get(), whole.get() + length) != streamed.bytes))
            __builtin_trap();
        return;
    }
    case GET_BUILD_LIST:
        answered = UpdateServerRequest::GetBuildList(SERIAL, builds, URL);
        if (!answered && !builds.empty())
            __builtin_trap();
        for (const auto& entry : builds)
            if (HoldsLineEnd(entry.first) || HoldsLineEnd(entry.second))
                __builtin_trap();
        return;
    case GET_RECOVERY_INFO:
        answered = UpdateServerRequest::GetRecoveryInfo(fingerprint, serialNumber, recoveryBuild, URL);
        if (!answered && (serialNumber != UNTOUCHED_NUMBER || recoveryBuild != UNTOUCHED_NUMBER))
            __builtin_trap();
        return;
    case REQUESTS: return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzLogIntoNothing(DEBUG_ServerComm);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < HEADER_SIZE)
        return 0;
    ScriptedHTTP::Reply reply;
    reply.status = STATUSES[(data[0] >> 4) & 3];
    reply.transferFails = data[0] & 8;
    reply.piece = size_t(data[1]) + 1;
    reply.announced = !(data[0] & 0x40);
    reply.body = data + HEADER_SIZE;
    reply.size = size - HEADER_SIZE;
    ScriptedHTTP::Set(reply);
    Ask(Request((data[0] & 7) % REQUESTS));
    return 0;
}
