#ifndef QUORVEL_QUORVELSTORE_H
#define QUORVEL_QUORVELSTORE_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "KeyValueStore.h"
#include "aError.h"

enum store_item_t {
    STORE_ITEM_FILE = 0,    // the entry is not a directory
    STORE_ITEM_DEVICE = 1,  // a device directory
    STORE_ITEM_NONE = 2,    // not filled in
};

// One build's image in a device's entry, as -I shows it.
struct StoredBuild {
    uint32_t build = 0;
    std::string fileName;  // "125.bird"
    uint64_t size = 0;     // bytes
    time_t modified = 0;   // when it was written
    std::string version;   // the image's version text; empty when it has none or cannot be read
};

// One entry of the local store, normally a device's directory
// (basePath/SSSSSSSS) with its attribute file. Copied by value.
class QuorvelStoreItem {
public:
    std::string basePath;  // the storage directory
    std::string name;      // the entry's own name in it
    store_item_t kind = STORE_ITEM_NONE;
    KeyValueStore attributes;

    QuorvelStoreItem() = default;
    // Loads the attributes from basePath/name/.settings, creating the file
    // (with its time stamps) when it is missing. A device's directory is
    // first cleared of the temporaries of writes that never finished.
    QuorvelStoreItem(const std::string& basePath, const std::string& name, store_item_t kind);

    // The build number an attribute names ("125.bird" gives 125); 0 when the
    // key is absent or names no build. Never adds the key.
    uint32_t BuildAttribute(const char* key) const;

    // Saves the attribute file. False on failure, with `error` saying which
    // file could not be written and why.
    bool SaveAttributes(std::string& error);

    // The images of the entry (files named by a build number and
    // IMAGE_EXTENSION), in ascending build order.
    std::vector<StoredBuild> StoredBuilds() const;

    bool IsValid() const { return !basePath.empty() && !name.empty(); }
    std::string Path() const;

    // Replaces basePath/name/fileName as a whole (see ReplaceFile): a crash
    // or a full disk leaves the old file. aErrNotFound for a null pointer or
    // a file that cannot be opened for writing.
    aErr WriteFile(const std::string& fileName, const uint8_t* bytes, size_t length);
    // Throws std::runtime_error("Invalid bird " + path) when the file is no
    // image, and the loader's error when it cannot be loaded.
    BirdFile ReadBirdFile(const std::string& fileName) const;
};

// The local store: one directory per device below the storage directory.
// Throws std::runtime_error only when a directory cannot be had.
class QuorvelStore {
public:
    static constexpr unsigned DIRECTORY_MODE = 0755;

    // A build's image in a device's entry: the build number, then this.
    static constexpr const char* IMAGE_EXTENSION = ".bird";
    // Attributes of a device's entry recording its last download and transfer.
    static constexpr const char* KEY_LATEST_DOWNLOAD = "LATEST_DOWNLOAD";
    static constexpr const char* KEY_LAST_DOWNLOAD_DATE = "LAST_DOWNLOAD_DATE";
    static constexpr const char* KEY_LATEST_TRANSFER = "LATEST_TRANSFER";
    static constexpr const char* KEY_LAST_TRANSFER_DATE = "LAST_TRANSFER_DATE";
    // What discovery last saw of the device: model name, firmware version
    // ("2.16.0") and build, and when.
    static constexpr const char* KEY_MODEL = "MODEL";
    static constexpr const char* KEY_FIRMWARE_VERSION = "FIRMWARE_VERSION";
    static constexpr const char* KEY_FIRMWARE_BUILD = "FIRMWARE_BUILD";
    static constexpr const char* KEY_LAST_SEEN_DATE = "LAST_SEEN_DATE";

    // "125.bird" for build 125.
    static std::string ImageFileName(uint32_t build);

    explicit QuorvelStore(const std::string& basePath);

    const std::string& BasePath() const { return basePath_; }

    QuorvelStoreItem AddDevice(uint32_t serialNumber);
    QuorvelStoreItem AddDevice(const std::string& name);
    // Finds the entry whose own name is exactly `name` ("%08X" for a serial).
    // Leaves `item` (may be null) untouched when there is none.
    bool FindDevice(uint32_t serialNumber, QuorvelStoreItem* item);
    bool FindDevice(const std::string& name, QuorvelStoreItem* item);

    static std::string DeviceName(uint32_t serialNumber);

private:
    static void ensureDirectory(const std::string& path);

    std::string basePath_;
};

// What a directory listing carries while looking for a device.
struct result_t {
    bool found = false;
    std::string name;
    QuorvelStoreItem* item = nullptr;
};

#endif
