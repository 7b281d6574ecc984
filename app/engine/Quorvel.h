#ifndef QUORVEL_QUORVEL_H
#define QUORVEL_QUORVEL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "QuorvelDisplayInterface.h"
#include "aDefs.h"
#include "aError.h"

// One discovered module as the engine reports it.
struct DeviceInfo {
    linkSpec spec{};
    uint16_t i2cAddress = 0;
    uint32_t buildNumber = 0;
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    uint32_t versionPatch = 0;
    std::string modelName;
    uint32_t error = aErrNone;
};

// The four words that identify a processor in recovery.
struct Fingerprint {
    uint32_t words[4] = {0, 0, 0, 0};
};

// Build number text -> version (description) text.
typedef std::map<std::string, std::string> BuildMap;

// One image in a device's store entry.
struct StoredImage {
    uint32_t build = 0;
    std::string fileName;
    uint64_t size = 0;
    int64_t modified = 0;  // seconds since the epoch
    std::string version;   // empty when the image has none or cannot be read
};

// What the local store holds for one device (-I).
struct StoredDevice {
    uint32_t serialNumber = 0;
    bool found = false;    // the device has an entry
    std::string path;      // the entry's directory
    std::map<std::string, std::string> attributes;
    std::vector<StoredImage> images;  // ascending build order
    std::string latestDownload, latestDownloadDate, latestTransfer, latestTransferDate;

    // The highest build stored; 0 without images.
    uint32_t NewestBuild() const { return images.empty() ? 0 : images.back().build; }
};

class BirdFile;

// The update engine: one per run. Every operation connects, works and
// disconnects within the call, and reports through the display.
class Quorvel {
public:
    // The serial number under which the server and the store keep the
    // default recovery image, and a started recovery loader's own.
    static constexpr uint32_t DEFAULT_SERIAL_NUMBER = 0xDEADDEAD;
    static constexpr uint8_t FAMILY_NONE = 0;
    static constexpr uint8_t FAMILY_IMX = 1;
    static constexpr uint8_t FAMILY_LPC = 2;

    // host:port of the update server asked when the user names none.
    static const char* DefaultServerHost();
    // Its base URL.
    static std::string DefaultServerUrl();
    // The base URL a server argument (-u) names: a full URL with a path as it
    // is; a bare host[:port], as the usage shows it, with the server's path.
    static std::string ServerUrlFromArgument(const std::string& argument);

    Quorvel(const std::string& serverUrl, const std::string& storageDirectory,
            QuorvelDisplayInterface& display);

    // The history log's default file name in the storage directory.
    static const char* DefaultHistoryFile();

    // The history log (-k: a file name in the storage directory, or a path)
    // and the message its lines carry (-l). Without a call: the default file
    // and no message.
    void SetHistory(const std::string& logFile, const std::string& message);
    // -e: show the bytes that pass to and from a boot ROM on standard error.
    void SetEcho(bool on);
    // Appends one line to the history log (format in HistoryLog.h); a line
    // that cannot be written is reported and counts in RecordFailed.
    void Record_History(const char* operation, uint32_t serialNumber, uint32_t build, bool succeeded,
                        double seconds);

    // Discovery (-D). Every module read without error is recorded in its
    // store entry (model, firmware version and build, when it was seen).
    std::vector<DeviceInfo> Discover_Devices(linkType type);
    std::vector<DeviceInfo> Discover_LXNetwork_Devices(uint32_t routerSerial, linkType type);

    // What the store holds for the device (-I); reads only.
    StoredDevice Get_StoredDevice(uint32_t serialNumber);

    // Build lists and downloads (-B, -G).
    BuildMap Get_BuildList(uint32_t serialNumber);
    uint32_t Download_Firmware(uint32_t serialNumber, const std::string& build, bool override,
                               bool noCalibration);
    uint32_t Download_Firmware(const Fingerprint& fingerprint, const std::string& build, bool override);
    // The image to transfer: the file at `path`, or else the build from the
    // device's store entry (downloaded first when missing and allowed).
    // Throws std::runtime_error when no image can be had.
    BirdFile load_bird(const std::string& label, const std::string& path, uint32_t serialNumber, uint32_t build,
                       bool downloadIfMissing);

    // Firmware update (-U).
    bool Update_Firmware(uint32_t serialNumber, uint32_t buildNumber, const std::string& birdFile,
                         uint8_t moduleAddress, uint32_t routerSerial, bool override);

    // Recovery through the boot ROM (-N, -U -t RECOVER). Get_Fingerprint asks
    // an LPC's boot ROM on the port first, then starts an i.MX's recovery
    // loader (port "USB": the boot ROM's HID device) and asks the loader;
    // it sets ProcessorFamily(). Recover_Firmware recovers by the family's
    // route and shows "Update time", on failure too.
    bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serialNumber,
                         const std::string& birdFile, uint32_t baudRate, bool reset);
    bool Recover_Firmware(const std::string& port, uint32_t buildNumber, uint32_t baudRate,
                          uint32_t serialNumber, const std::string& birdFile, bool override);

    // Image check (-C): loads the image as the update would and prints a summary.
    bool Check_BirdFile(const std::string& path);

    const std::string& ServerUrl() const { return serverUrl_; }
    const std::string& StorageDirectory() const { return storageDirectory_; }
    QuorvelDisplayInterface& Display() { return display_; }
    uint8_t ProcessorFamily() const { return processorFamily_; }

    // Names every module on USB that is there but that this user may not
    // open (with the kernel driver's node of serialNumber, when not 0), one
    // line each on `display`; true when there was one. Called where a
    // module was not found, so the user learns why.
    bool Report_Denied_USB(QuorvelDisplayInterface& display, uint32_t serialNumber);
    // Names each node that exists but that this user may not open (what it
    // is: one of Quorvel_permission.h's kinds), one line each on `display`;
    // true when there was one.
    bool Report_Denied_Nodes(QuorvelDisplayInterface& display, const std::vector<std::string>& nodes,
                             const char* kind);
    // True once a device was reported that this user may not open.
    bool PermissionDenied() const { return permissionDenied_; }
    // True once a record of this run (a history line, what discovery saw)
    // could not be written; the operation itself may have succeeded, but
    // the run fails.
    bool RecordFailed() const { return recordFailed_; }

private:
    // What a download brought.
    struct FetchedImage {
        bool received = false;   // an "ok" reply with an image line
        bool valid = false;      // ... whose text was Base64
        std::vector<uint8_t> bytes;
    };
    // GetBuild on a worker thread while the spinner turns, the image decoded
    // from Base64 as it arrives.
    FetchedImage fetch_image(uint32_t serialNumber, const std::string& firmware, const std::string& build,
                             bool noCalibration);

    // Records what discovery saw of the modules read without error.
    void record_seen(const std::vector<DeviceInfo>& devices);

    std::string serverUrl_;
    std::string storageDirectory_;
    QuorvelDisplayInterface& display_;
    uint8_t processorFamily_ = FAMILY_NONE;
    bool recordFailed_ = false;
    bool permissionDenied_ = false;
    std::string historyPath_;
    std::string historyMessage_;
};

#endif
