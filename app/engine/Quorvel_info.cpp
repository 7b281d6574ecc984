// What the store knows of a device: the view of -I, and the record that
// discovery leaves of every module it read.

#include <cstdio>
#include <stdexcept>

#include "KeyValueStore.h"
#include "Quorvel.h"
#include "QuorvelStore.h"
#include "aDirectory.h"
#include "aFile.h"
#include "path.h"

namespace {

// Formats the version as major.minor.patch, so 2, 10 and 3 give "2.10.3"; snprintf cuts off
// anything past the 48-byte buffer rather than overrunning it.
std::string _version_text(const DeviceInfo& info)
{
    char text[48];
    snprintf(text, sizeof text, "%u.%u.%u", info.versionMajor, info.versionMinor, info.versionPatch);
    return text;
}

}  // namespace

// Records devices with no error and a nonzero serial number; a device that cannot be recorded sets
// recordFailed_ and shows one error line, and the loop goes on with the rest.
void Quorvel::record_seen(const std::vector<DeviceInfo>& devices)
{
    // Read once before the loop, so every device recorded in one call gets the same last-seen
    // time.
    std::string seen = KeyValueStore::TimeText();
    for (const DeviceInfo& info : devices) {
        if (info.error != aErrNone || info.spec.serial_num == 0)
            continue;
        std::string error;
        try {
            // A throw from opening the store, adding the device or setting attributes lands in the
            // same error string that SaveAttributes fills, so either kind of failure gives one
            // message.
            QuorvelStoreItem item = QuorvelStore(storageDirectory_).AddDevice(info.spec.serial_num);
            item.attributes.Add(QuorvelStore::KEY_MODEL, info.modelName);
            item.attributes.Add(QuorvelStore::KEY_FIRMWARE_VERSION, _version_text(info));
            item.attributes.Add(QuorvelStore::KEY_FIRMWARE_BUILD, std::to_string(info.buildNumber));
            item.attributes.Add(QuorvelStore::KEY_LAST_SEEN_DATE, seen);
            item.SaveAttributes(error);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        if (!error.empty()) {
            recordFailed_ = true;
            display_.message(QuorvelDisplayInterface::LEVEL_ERROR, "Could not record device %08X: %s",
                             info.spec.serial_num, error.c_str());
        }
    }
}

// Builds the view of one device: with no directory it returns found false and only the serial
// number; otherwise it fills the path, every attribute, one image per stored build, and the latest
// download and transfer names and dates.
StoredDevice Quorvel::Get_StoredDevice(uint32_t serialNumber)
{
    StoredDevice stored;
    stored.serialNumber = serialNumber;
    // Only the device's own directory, and read without creating anything:
    // an entry without an attribute file shows none rather than gaining one.
    QuorvelStoreItem item;
    item.basePath = storageDirectory_;
    item.name = QuorvelStore::DeviceName(serialNumber);
    item.kind = STORE_ITEM_DEVICE;
    stored.found = aDirectory_Exists(item.Path().c_str());
    if (!stored.found)
        return stored;
    std::string settings = BuildPath(item.Path().c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
    // Without a settings file the attributes stay empty, so no attribute entries are listed for
    // the device.
    if (aFile_Exists(settings.c_str()))
        item.attributes.Load(settings.c_str());
    stored.path = item.Path();
    stored.attributes = item.attributes.Entries();
    for (const StoredBuild& build : item.StoredBuilds()) {
        StoredImage image;
        image.build = build.build;
        image.fileName = build.fileName;
        image.size = build.size;
        // The stored build's modified time is widened to the signed 64-bit field of the view.
        image.modified = static_cast<int64_t>(build.modified);
        image.version = build.version;
        stored.images.push_back(image);
    }
    stored.latestDownload = item.attributes.GetString(QuorvelStore::KEY_LATEST_DOWNLOAD);
    stored.latestDownloadDate = item.attributes.GetString(QuorvelStore::KEY_LAST_DOWNLOAD_DATE);
    stored.latestTransfer = item.attributes.GetString(QuorvelStore::KEY_LATEST_TRANSFER);
    stored.latestTransferDate = item.attributes.GetString(QuorvelStore::KEY_LAST_TRANSFER_DATE);
    return stored;
}
