/*
 * Maps the local store onto the file system: a storage directory with one directory per device,
 * named by the serial as eight upper-case hex digits, each holding a .settings attribute file and
 * images named by build number and ".bird". QuorvelStore creates directories and finds entries by
 * listing the storage directory. QuorvelStoreItem clears stale temporaries, loads and saves
 * attributes, lists images with their version text, and writes files through ReplaceFile. Listing
 * callbacks get their state through the context pointer: a result_t when looking up a device, a
 * StoredBuild vector when listing images.
 */
#include "QuorvelStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "BuildNumber.h"
#include "Log.h"
#include "ReplaceFile.h"
#include "aDirectory.h"
#include "aFile.h"
#include "path.h"

namespace {

std::string _attributes_path(const std::string& basePath, const std::string& name)
{
    return BuildPath(basePath.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
}

// Only the entry's own name counts: a storage path that happens to contain
// the digits, or a neighbour such as "1A2B3C4D.old", is not the device.
bool _find_item(const aDirectoryListData* data, void* context)
{
    result_t* result = static_cast<result_t*>(context);
    Log::log(DEBUG_Quorvel, "%s([%s], %d, %d) searching for %s\n", "_find_item", data->path,
             int(data->isDirectory), int(data->size), result->name.c_str());
    std::string path = data->path;
    size_t slash = path.find_last_of('/');
    // For "/store/1A2B3C4D" the name is "1A2B3C4D"; a path with no slash is its own name.
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name != result->name)
        return true;
    result->found = true;
    if (result->item) {
        // The item is rebuilt as base/name; with no slash the base is empty and the item's IsValid
        // is false.
        std::string base = slash == std::string::npos ? std::string() : path.substr(0, slash);
        *result->item = QuorvelStoreItem(base, name, data->isDirectory ? STORE_ITEM_DEVICE : STORE_ITEM_FILE);
    }
    return false;
}

// The build an image's file name stands for: digits, then IMAGE_EXTENSION,
// nothing else ("125.bird", not "125.bird.old" or "x125.bird").
bool _image_build(const std::string& fileName, uint32_t* build)
{
    const std::string extension = QuorvelStore::IMAGE_EXTENSION;
    // "125.bird" is 8 characters against 5 and ends in ".bird"; a file named just ".bird" fails
    // the length test, so the digits are never empty.
    if (fileName.size() <= extension.size() ||
        fileName.compare(fileName.size() - extension.size(), extension.size(), extension) != 0)
        return false;
    std::string digits = fileName.substr(0, fileName.size() - extension.size());
    // The digit test rejects signs, spaces and letters before ParseBuildNumber sees the text.
    return digits.find_first_not_of("0123456789") == std::string::npos && ParseBuildNumber(digits, build);
}

bool _list_image(const aDirectoryListData* data, void* context)
{
    std::string path = data->path;
    // With no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is taken.
    std::string name = path.substr(path.find_last_of('/') + 1);
    StoredBuild stored;
    struct stat status;
    // stat confirms a regular file, so a directory named "7.bird" is skipped. Every entry returns
    // true, whether skipped or listed.
    if (!_image_build(name, &stored.build) || stat(data->path, &status) != 0 || !S_ISREG(status.st_mode))
        return true;
    stored.fileName = name;
    stored.size = static_cast<uint64_t>(status.st_size);
    stored.modified = status.st_mtime;
    static_cast<std::vector<StoredBuild>*>(context)->push_back(stored);
    return true;
}

// The version text an image carries; empty when it cannot be read.
std::string _image_version(const std::string& path)
{
    try {
        // A file that fails VerifyFile gets an empty version without being loaded. A
        // std::exception from either call also gives an empty version.
        if (BirdFile::VerifyFile(path))
            return BirdFile(path).GetVersion();
    } catch (const std::exception&) {
        // A damaged image shows without a version.
    }
    return std::string();
}

}  // namespace

QuorvelStoreItem::QuorvelStoreItem(const std::string& base, const std::string& entryName, store_item_t itemKind)
    : basePath(base), name(entryName), kind(itemKind)
{
    // What an earlier run killed half-way through a write left behind.
    if (kind == STORE_ITEM_DEVICE)
        RemoveStaleTemporaries(Path());
    // Constructing an item can write to disk, because Load creates a missing attribute file.
    attributes.Load(_attributes_path(basePath, name).c_str());
}

uint32_t QuorvelStoreItem::BuildAttribute(const char* key) const
{
    // operator[] never inserts, so an absent key leaves build at 0 and the store unchanged.
    const char* value = attributes[key];
    uint32_t build = 0;
    if (value)
        ParseBuildNumber(value, &build);
    return build;
}

bool QuorvelStoreItem::SaveAttributes(std::string& error)
{
    int sysError = 0;
    aErr err = attributes.Save(_attributes_path(basePath, name).c_str(), &sysError);
    if (err == aErrNone)
        return true;
    // The system error is used when ReplaceFile set one, since it names the cause; otherwise the
    // aErr description is used.
    error = "cannot write " + attributes.Path() + ": " +
            (sysError != 0 ? strerror(sysError) : aError_GetErrorDescription(err));
    return false;
}

std::vector<StoredBuild> QuorvelStoreItem::StoredBuilds() const
{
    std::vector<StoredBuild> builds;
    aDirectory_List(Path().c_str(), _list_image, &builds);
    // This sorts by number, not by name, so "99.bird" comes before "125.bird".
    std::sort(builds.begin(), builds.end(),
              [](const StoredBuild& a, const StoredBuild& b) { return a.build < b.build; });
    for (StoredBuild& stored : builds)
        stored.version = _image_version(BuildPath(Path().c_str(), stored.fileName.c_str(), nullptr));
    return builds;
}

std::string QuorvelStoreItem::Path() const
{
    return BuildPath(basePath.c_str(), name.c_str(), nullptr);
}

std::string QuorvelStore::ImageFileName(uint32_t build)
{
    return std::to_string(build) + IMAGE_EXTENSION;
}

aErr QuorvelStoreItem::WriteFile(const std::string& fileName, const uint8_t* bytes, size_t length)
{
    if (!bytes)
        return aErrNotFound;
    std::string target = BuildPath(basePath.c_str(), name.c_str(), fileName.c_str(), nullptr);
    // No sysError is asked for, so callers see only the aErr.
    return ReplaceFile(target, bytes, length, nullptr);
}

BirdFile QuorvelStoreItem::ReadBirdFile(const std::string& fileName) const
{
    std::string target = BuildPath(basePath.c_str(), name.c_str(), fileName.c_str(), nullptr);
    if (!BirdFile::VerifyFile(target))
        throw std::runtime_error("Invalid bird " + target);
    return BirdFile(target);
}

QuorvelStore::QuorvelStore(const std::string& basePath) : basePath_(basePath)
{
    ensureDirectory(basePath_);
}

std::string QuorvelStore::DeviceName(uint32_t serialNumber)
{
    char text[16];
    // Zero-padding gives serial 0x1A2B the name "00001A2B", the exact name FindDevice compares.
    snprintf(text, sizeof text, "%08X", serialNumber);
    return text;
}

void QuorvelStore::ensureDirectory(const std::string& path)
{
    if (aDirectory_Exists(path.c_str())) {
        Log::log(DEBUG_Quorvel, "QuorvelStore: [%s] already exists.\n", path.c_str());
        return;
    }
    // A plain file at the path is refused rather than passed to aDirectory_Ensure.
    if (aFile_Exists(path.c_str()))
        throw std::runtime_error("QuorvelStore: " + path + " exists and is a file");
    aErr err = aDirectory_Ensure(path.c_str(), DIRECTORY_MODE);
    if (err != aErrNone)
        throw std::runtime_error("QuorvelStore: Could not create directory " + path + " error " +
                                 std::to_string(int(err)));
    Log::log(DEBUG_Quorvel, "QuorvelStore: Created directory [%s].\n", path.c_str());
}

QuorvelStoreItem QuorvelStore::AddDevice(uint32_t serialNumber)
{
    return AddDevice(DeviceName(serialNumber));
}

QuorvelStoreItem QuorvelStore::AddDevice(const std::string& name)
{
    // The directory must exist before the item is built, because the constructor's Load creates
    // .settings inside it.
    ensureDirectory(BuildPath(basePath_.c_str(), name.c_str(), nullptr));
    return QuorvelStoreItem(basePath_, name, STORE_ITEM_DEVICE);
}

bool QuorvelStore::FindDevice(uint32_t serialNumber, QuorvelStoreItem* item)
{
    return FindDevice(DeviceName(serialNumber), item);
}

bool QuorvelStore::FindDevice(const std::string& name, QuorvelStoreItem* item)
{
    result_t result;
    result.name = name;
    result.item = item;
    // Only the storage directory's own entries are listed; _find_item fills `item` on the matching
    // one.
    aDirectory_List(basePath_.c_str(), _find_item, &result);
    Log::log(DEBUG_Quorvel, "QuorvelStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found",
             name.c_str());
    return result.found;
}
