/*
 * Prints command results as info-level lines through the display. It covers the discovered device
 * table, a device's build list sorted by version text, a fingerprint as four hex words, and a
 * report of what the store holds for one device. Each function only formats the values it is given
 * and none calls the engine. _display_stored_device uses two local helpers: stored_time for file
 * times and latest_line for the latest download and transfer rows.
 */
#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "Parameters.h"

namespace {
const char* link_type_name(int32_t type)
{
    switch (type) {
    case USB: return "USB";
    case TCPIP: return "TCPIP";
    // Any other link kind prints as "Unknown".
    default: return "Unknown";
    }
}
}  // namespace

void _display_device_list(QuorvelDisplayInterface& display, const std::vector<DeviceInfo>& list, int32_t type)
{
    const auto INFO = QuorvelDisplayInterface::LEVEL_INFO;
    display.message(INFO, "Discovered Devices: (%s)", link_type_name(type));
    if (list.empty()) {
        display.message(INFO, "    No devices found.");
        return;
    }
    const char* header = "    Device    Module   Router  Model          Firmware Version (Build)";
    // The IP address column is added for every type other than USB.
    if (type == USB)
        display.message(INFO, "%s", header);
    else
        display.message(INFO, "%s   [IP address]", header);

    for (const DeviceInfo& d : list) {
        const linkSpec& s = d.spec;
        // The name the engine recorded: empty for a module whose model query
        // failed, rather than a name made up from model number 0.
        const char* model = d.modelName.c_str();
        if (s.type == TCPIP) {
            const uint8_t* ip = reinterpret_cast<const uint8_t*>(&s.ip_address);
            char address[32];
            snprintf(address, sizeof address, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u) %s", s.serial_num, s.module,
                            s.router, model, d.versionMajor, d.versionMinor, d.versionPatch, d.buildNumber, address);
        } else if (d.error != 0) {
            // Only non-TCPIP rows show an error in place of the model and version.
            display.message(INFO, "    %08X  [Error (%d): Is someone else connected to this device?]", s.serial_num,
                            static_cast<int>(d.error));
        } else {
            display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u)", s.serial_num, s.module,
                            s.router, model, d.versionMajor, d.versionMinor, d.versionPatch, d.buildNumber);
        }
    }
}

void _display_builds(QuorvelDisplayInterface& display, const BuildMap& builds, uint32_t serial)
{
    const auto INFO = QuorvelDisplayInterface::LEVEL_INFO;
    if (builds.empty()) {
        display.message(INFO, "No builds found for device [%08X]", serial);
        return;
    }
    display.message(INFO, "Build List for device [%08X]:\n", serial);
    // %-15.15s pads and cuts each cell to exactly 15 characters, so longer texts are truncated.
    display.message(INFO, "%-15.15s\t%-15.15s", "Build", "Version");
    // Copied into pairs so the list can be ordered by version text instead of the builds' own
    // iteration order.
    std::vector<std::pair<std::string, std::string>> entries(builds.begin(), builds.end());
    // Versions are compared as strings, so "10.0" sorts before "9.0". stable_sort keeps equal
    // versions in their original order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& e : entries)
        display.message(INFO, "%-15.15s\t%-15.15s", e.first.c_str(), e.second.c_str());
}

void _display_fingerprint(QuorvelDisplayInterface& display, const Fingerprint& fp)
{
    display.message(QuorvelDisplayInterface::LEVEL_INFO, "[ %08X %08X %08X %08X ]", fp.words[0], fp.words[1],
                    fp.words[2], fp.words[3]);
}

namespace {

const char* const NO_VERSION = "-";

// A file's time in the store's own time text form (ctime's, without the line end).
std::string stored_time(int64_t seconds)
{
    time_t when = static_cast<time_t>(seconds);
    struct tm local;
    char text[64] = "";
    // If localtime_r fails, the text stays empty and an empty date is printed.
    if (localtime_r(&when, &local))
        strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
    return text;
}

void latest_line(QuorvelDisplayInterface& display, const char* label, const std::string& file,
                 const std::string& date)
{
    const auto INFO = QuorvelDisplayInterface::LEVEL_INFO;
    // An empty file name prints "none"; the date is appended only when both file and date are
    // present.
    if (file.empty())
        display.message(INFO, "    %-17s none", label);
    else if (date.empty())
        display.message(INFO, "    %-17s %s", label, file.c_str());
    else
        display.message(INFO, "    %-17s %s  (%s)", label, file.c_str(), date.c_str());
}

}  // namespace

void _display_stored_device(QuorvelDisplayInterface& display, const StoredDevice& stored, const DeviceInfo* running)
{
    const auto INFO = QuorvelDisplayInterface::LEVEL_INFO;
    if (!stored.found) {
        display.message(INFO, "No stored information for device [%08X]", stored.serialNumber);
        return;
    }
    display.message(INFO, "Stored information for device [%08X]: %s", stored.serialNumber, stored.path.c_str());

    // The name column is as wide as the longest attribute name, at least the 9 characters of
    // "Attribute", plus 2. A longest name of 12 characters gives a column of 14.
    size_t width = strlen("Attribute");
    for (const auto& attribute : stored.attributes)
        width = std::max(width, attribute.first.size());
    const int column = static_cast<int>(width) + 2;
    display.message(INFO, "    %-*s%s", column, "Attribute", "Value");
    for (const auto& attribute : stored.attributes)
        display.message(INFO, "    %-*s%s", column, attribute.first.c_str(), attribute.second.c_str());

    if (stored.images.empty()) {
        display.message(INFO, "    No firmware images stored.");
    } else {
        display.message(INFO, "    %-10s %-16s %10s  %s", "Build", "Version", "Size", "Date");
        for (const StoredImage& image : stored.images)
            display.message(INFO, "    %-10u %-16s %10llu  %s", image.build,
                            image.version.empty() ? NO_VERSION : image.version.c_str(),
                            static_cast<unsigned long long>(image.size), stored_time(image.modified).c_str());
    }
    latest_line(display, "Latest download:", stored.latestDownload, stored.latestDownloadDate);
    latest_line(display, "Latest transfer:", stored.latestTransfer, stored.latestTransferDate);

    // Build numbers grow with every release, so a higher one is newer.
    if (running && running->error == 0 && stored.NewestBuild() > running->buildNumber) {
        // Reports the last entry of images as the newer build. This is reached only with a running
        // module that reported no error.
        const StoredImage& newest = stored.images.back();
        display.message(INFO, "    Newer build stored: %u (%s); the module runs %u.%u.%u (%u)", newest.build,
                        newest.version.empty() ? NO_VERSION : newest.version.c_str(), running->versionMajor,
                        running->versionMinor, running->versionPatch, running->buildNumber);
    }
}
