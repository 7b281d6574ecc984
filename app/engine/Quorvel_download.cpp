/*
 * Fetches firmware images from the update server and keeps them in the local store.
 * Download_Firmware checks its input, pings the server, makes sure the device has a store entry,
 * asks for the current build and firmware name, validates the build unless overridden, then
 * downloads, writes the image and records it in the entry's attributes. A HistoryEntry logs the
 * outcome when it leaves scope. fetch_image runs the request on a worker thread while the calling
 * thread turns a spinner, and load_bird reads an image from a path or from the store, downloading
 * once when it is missing.
 */
#include "Quorvel.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "BirdFile.h"
#include "BuildNumber.h"
#include "HistoryLog.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "QuorvelStore.h"
#include "Quorvel_history.h"
#include "UpdateServerRequest.h"
#include "base64.h"

namespace {

const auto INFO = QuorvelDisplayInterface::LEVEL_INFO;
const auto ERROR = QuorvelDisplayInterface::LEVEL_ERROR;
const char* const SPINNER_LABEL = "Downloading";
constexpr std::chrono::milliseconds SPINNER_STEP(100);

// True only when the server's build list for this serial number has an entry whose key parses to
// build; a failed list request counts as invalid.
bool _valid_build(uint32_t serialNumber, uint32_t build, const std::string& server)
{
    UpdateServerRequest::BuildList builds;
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, server.c_str()))
        return false;
    for (const auto& entry : builds)
        if (BuildNumberOrZero(entry.first) == build)
            return true;
    return false;
}

}  // namespace

BuildMap Quorvel::Get_BuildList(uint32_t serialNumber)
{
    BuildMap builds;
    // Pinging first keeps an unreachable server apart from a failed list request; either way the
    // map comes back empty.
    if (!UpdateServerRequest::ping(serverUrl_.c_str())) {
        display_.message(ERROR, "Server request failed for %s", serverUrl_.c_str());
        return builds;
    }
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, serverUrl_.c_str()))
        display_.message(ERROR, "Failed to retrieve builds for %08X", serialNumber);
    return builds;
}

namespace {

// The image line of a "bird" reply decoded as it arrives, into room made
// once from the reply's announced length.
class DecodingSink final : public UpdateServerRequest::ImageTextSink {
public:
    // The decoder's callback appends decoded bytes to the caller's vector, which is held by
    // reference and must outlive the sink.
    explicit DecodingSink(std::vector<uint8_t>& bytes)
        : bytes_(bytes), decoder_([this](const uint8_t* data, size_t length) {
              bytes_.insert(bytes_.end(), data, data + length);
          })
    {
    }
    // For example, a 400-character reply reserves 400 / 4 * 3 + 3 = 303 bytes; a length of zero or
    // less reserves nothing.
    void expect(int64_t replyLength) override
    {
        // n characters of Base64 hold at most 3n/4 bytes.
        if (replyLength > 0)
            bytes_.reserve(static_cast<size_t>(replyLength) / 4 * 3 + 3);
    }
    void take(const char* text, size_t length) override
    {
        // Marks that the reply carried an image line at all, which fetch_image needs for
        // image.received.
        seen_ = true;
        decoder_.Feed(text, length);
    }
    bool seen() const { return seen_; }
    // Finish gives the decoder's final verdict on the whole input.
    bool valid() const { return decoder_.Finish(); }

private:
    std::vector<uint8_t>& bytes_;
    Base64Decoder decoder_;
    bool seen_ = false;
};

}  // namespace

Quorvel::FetchedImage Quorvel::fetch_image(uint32_t serialNumber, const std::string& firmware,
                                           const std::string& build, bool noCalibration)
{
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    FetchedImage image;
    // image and done are captured by reference; the calling thread waits on the future and joins
    // the worker before returning image, so both outlive the worker. The server URL is copied into
    // the lambda.
    std::thread worker([&image, &done, serialNumber, firmware, build, server = serverUrl_, noCalibration] {
        bool ok = false;
        try {
            DecodingSink sink(image.bytes);
            ok = UpdateServerRequest::GetBuild(serialNumber, firmware, build, sink, server.c_str(), noCalibration);
            // received needs a successful request that carried an image line; valid additionally
            // needs the decoder to finish cleanly.
            image.received = ok && sink.seen();
            image.valid = image.received && sink.valid();
        } catch (...) {
            // Out of memory; counts as a failed download.
            ok = false;
        }
        if (!image.valid)
            std::vector<uint8_t>().swap(image.bytes);
        // Set last, so the waiting thread sees image in its final state.
        done.set_value(ok);
    });
    display_.update_spinner(true, SPINNER_LABEL);
    // The spinner is refreshed every 100 ms until the worker signals.
    while (result.wait_for(SPINNER_STEP) != std::future_status::ready)
        display_.update_spinner(true, SPINNER_LABEL);
    display_.update_spinner(false, SPINNER_LABEL);
    bool ok = result.get();
    worker.join();
    // Only a failed request prints this; a reply without a valid image is reported by the caller.
    if (!ok)
        display_.message(ERROR, "Download failed");
    return image;
}

uint32_t Quorvel::Download_Firmware(uint32_t serialNumber, const std::string& buildText, bool override,
                                    bool noCalibration)
{
    uint32_t build = 0;
    // An empty text leaves build 0, which later means the server's current build.
    if (!buildText.empty() && !ParseBuildNumber(buildText, &build)) {
        display_.message(ERROR, "Build number '%s' must be an number", buildText.c_str());
        return 0;
    }
    if (serialNumber == 0) {
        display_.message(ERROR, "Serial Number must be non-zero");
        return 0;
    }
    // Created after the argument checks, so those early returns are not logged; every later return
    // logs a failure unless Succeeded was called.
    HistoryEntry history(*this, HistoryLog::OP_DOWNLOAD, serialNumber, build);
    if (!UpdateServerRequest::ping(serverUrl_.c_str())) {
        display_.message(ERROR, "Server request failed for %s", serverUrl_.c_str());
        return 0;
    }

    QuorvelStoreItem item;
    try {
        // Opening the store or adding the device may throw std::runtime_error, reported as a
        // directory failure.
        QuorvelStore store(storageDirectory_);
        if (!store.FindDevice(serialNumber, &item)) {
            Log::log(DEBUG_APP, "Could not find device in our update history.\n");
            item = store.AddDevice(serialNumber);
        }
    } catch (const std::runtime_error&) {
        display_.message(ERROR, "Could not create directory for storing BIRD file");
        return 0;
    }

    std::string currentBuild, firmware;
    if (!UpdateServerRequest::QueryBuild(serialNumber, currentBuild, firmware, serverUrl_.c_str())) {
        display_.message(ERROR, "No build information for device");
        return 0;
    }
    // With no build given, the server's current build is used; text that does not parse gives 0.
    if (build == 0)
        build = BuildNumberOrZero(currentBuild);
    history.SetBuild(build);

    display_.message(INFO, "Retrieving build %u", build);
    if (override) {
        display_.message(INFO, "Override specified, skipping validation of build %u", build);
    } else {
        display_.message(INFO, "Validating build %u with server", build);
        if (!_valid_build(serialNumber, build, serverUrl_)) {
            display_.message(ERROR, "No valid build %u", build);
            return 0;
        }
        display_.message(INFO, "Build %u is valid", build);
    }

    FetchedImage image = fetch_image(serialNumber, firmware, std::to_string(build), noCalibration);
    if (!image.received) {
        display_.message(ERROR, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    // A reply that does not decode, or an image that cannot be stored, is a
    // failed download: nothing is recorded and no build is reported.
    if (!image.valid) {
        display_.message(ERROR, "The BIRD file from the server is not valid Base64");
        return 0;
    }
    // The date is taken before the image is written and stored with it.
    std::string downloaded = KeyValueStore::TimeText();
    std::string fileName = QuorvelStore::ImageFileName(build);
    aErr err = item.WriteFile(fileName, image.bytes.data(), image.bytes.size());
    if (err != aErrNone) {
        display_.message(ERROR, "Failed to write file with %d", err);
        return 0;
    }
    item.attributes.Add(QuorvelStore::KEY_LATEST_DOWNLOAD, fileName);
    item.attributes.Add(QuorvelStore::KEY_LAST_DOWNLOAD_DATE, downloaded);
    // The image stays; without the record the next update would not find it.
    std::string error;
    if (!item.SaveAttributes(error)) {
        display_.message(ERROR, "Could not record the download: %s", error.c_str());
        return 0;
    }
    history.Succeeded();
    return build;
}

// Recovery: the server maps the fingerprint to a serial number and a recovery build; a build text
// parsing to a nonzero number takes precedence, and calibration is always requested.
uint32_t Quorvel::Download_Firmware(const Fingerprint& fingerprint, const std::string& buildText, bool override)
{
    uint32_t build = BuildNumberOrZero(buildText);
    uint32_t serialNumber = 0, recoveryBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, serialNumber, recoveryBuild, serverUrl_.c_str())) {
        display_.message(ERROR, "Failed to retrieve recovery information from Veltrane update server");
        return 0;
    }
    if (build == 0)
        build = recoveryBuild;
    return Download_Firmware(serialNumber, std::to_string(build), override, false);
}

// An explicit path wins and is read directly, throwing on failure. Otherwise the device's store
// entry, created if absent, is read, downloading once when allowed.
BirdFile Quorvel::load_bird(const std::string& label, const std::string& path, uint32_t serialNumber,
                            uint32_t build, bool downloadIfMissing)
{
    if (!path.empty()) {
        display_.message(INFO, "%s from Birdfile: %s", label.c_str(), path.c_str());
        return BirdFile(path);
    }
    QuorvelStoreItem item = QuorvelStore(storageDirectory_).AddDevice(serialNumber);
    display_.message(INFO, "%s firmware with build: %u", label.c_str(), build);
    std::string fileName = QuorvelStore::ImageFileName(build);
    try {
        return item.ReadBirdFile(fileName);
    } catch (const std::runtime_error&) {
        // Without download permission a missing or unreadable stored image becomes this error.
        if (!downloadIfMissing)
            throw std::runtime_error("Error reading birdfile");
    }
    display_.message(INFO, "Downloading firmware build %u", build);
    // The download's result is ignored; the second read below throws if the image is still not
    // there.
    Download_Firmware(serialNumber, std::to_string(build), false, false);
    return item.ReadBirdFile(fileName);
}
