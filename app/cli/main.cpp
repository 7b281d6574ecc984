// Quorvel: firmware update and maintenance of Lumastrix modules.

#include <cstdlib>
#include <string>

#include "CLI_Display.h"
#include "Log.h"
#include "Parameters.h"
#include "Quorvel.h"
#include "ReplaceFile.h"
#include "aDirectory.h"
#include "path.h"

namespace {

const auto INFO = QuorvelDisplayInterface::LEVEL_INFO;
const auto ERROR = QuorvelDisplayInterface::LEVEL_ERROR;

// The -i directory (or ~/.veltrane) joined with "quorvel", created 0755.
bool prepare_storage(QuorvelDisplayInterface& display, Parameters& params)
{
    // Without -i the base is the default folder under the home directory. In both cases "quorvel"
    // is joined on, so -i /data gives /data/quorvel.
    if (params.storageDirectory.empty()) {
        char home[HOME_DIRECTORY_SIZE] = "";
        aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
        if (err != aErrNone) {
            // A home directory failure is only logged and not shown to the user; main then ends
            // with failure.
            Log::log(DEBUG_APP, "Quorvel: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
            return false;
        }
        params.storageDirectory = BuildPath(home, ".veltrane", nullptr);
    }
    params.storageDirectory = BuildPath(params.storageDirectory.c_str(), "quorvel", nullptr);
    // Creates the directory if it is absent; a failure ends the run before the engine is built.
    if (aDirectory_Ensure(params.storageDirectory.c_str(), 0755) != aErrNone) {
        display.message(ERROR, "Could not find quorvel directory at %s", params.storageDirectory.c_str());
        return false;
    }
    return true;
}

// Returns an exit code to end the run at once, or -1 to go on with status set; main tests the
// result for >= 0.
int run_fingerprint(QuorvelDisplayInterface& display, Quorvel& engine, const Parameters& params, int& status)
{
    if (params.serialPort.empty()) {
        display.message(ERROR, "Must specify the serial port used for connecting");
        return EXIT_FAILURE;
    }
    Fingerprint fingerprint;
    if (engine.Get_Fingerprint(fingerprint, params.serialPort, Quorvel::DEFAULT_SERIAL_NUMBER, params.birdFile,
                               params.baudRate, true)) {
        _display_fingerprint(display, fingerprint);
    } else {
        // A device that may not be opened was named already.
        if (!engine.PermissionDenied())
            display.message(ERROR, "Got no response from chip");
        status = EXIT_FAILURE;
    }
    return -1;
}

// Same contract as run_fingerprint: an exit code ends the run, and -1 goes on with status set.
int run_get(QuorvelDisplayInterface& display, Quorvel& engine, Parameters& params, int& status)
{
    if (params.serialNumber == 0) {
        display.message(ERROR, "-G must specify a specific device via -d");
        display.message(ERROR, "--help for usage information");
        return EXIT_FAILURE;
    }
    display.message(INFO, "Retrieving firmware for device with serial number %08X", params.serialNumber);
    if (!params.build.empty()) {
        display.message(INFO, "Retrieving firmware build %s", params.build.c_str());
    } else {
        display.message(INFO, "No build specified");
        display.message(INFO, "Using Latest build");
    }
    // 0 means the download failed.
    uint32_t build = engine.Download_Firmware(params.serialNumber, params.build, params.override, false);
    if (build != 0) {
        // The downloaded build is kept in params.build so that a -U in the same run, as in -G -U
        // -d, updates exactly that build through build_number.
        params.build = std::to_string(build);
        status = EXIT_SUCCESS;
    } else {
        status = EXIT_FAILURE;
    }
    return -1;
}

// -I -D: after the device table, what the store holds for each module found.
void show_stored_devices(QuorvelDisplayInterface& display, Quorvel& engine, const std::vector<DeviceInfo>& devices)
{
    for (const DeviceInfo& device : devices) {
        display.message(INFO, "%s", "");
        _display_stored_device(display, engine.Get_StoredDevice(device.spec.serial_num), &device);
    }
}

int run_discover(QuorvelDisplayInterface& display, Quorvel& engine, const Parameters& params)
{
    // A chosen transport is used unless it is RECOVER; otherwise INVALID stands for none chosen.
    int32_t type = (params.transportGiven && params.transport != TRANSPORT_RECOVER) ? params.transport : INVALID;
    std::vector<DeviceInfo> devices;
    if (params.routerSerial != 0) {
        display.message(INFO, "Searching for Lumastrix Network devices connected to %08X", params.routerSerial);
        devices = engine.Discover_LXNetwork_Devices(params.routerSerial, static_cast<linkType>(type));
    } else {
        display.message(INFO, "Searching for Lumastrix devices");
        // Only the direct search turns "none" into USB, so -D and -D -t RECOVER both search USB.
        // The router search is given INVALID as it is.
        if (type == INVALID)
            type = USB;
        devices = engine.Discover_Devices(static_cast<linkType>(type));
    }
    _display_device_list(display, devices, type);
    if (params.commands.IsSet(CMD_INFO))
        show_stored_devices(display, engine, devices);
    return EXIT_SUCCESS;
}

// -I -d: what the store holds for the device; a device it holds nothing for fails.
int run_info(QuorvelDisplayInterface& display, Quorvel& engine, const Parameters& params)
{
    // Queried without a running module, so no newer-build line can be printed.
    StoredDevice stored = engine.Get_StoredDevice(params.serialNumber);
    if (!stored.found) {
        display.message(ERROR, "No stored information for device [%08X] in %s", params.serialNumber,
                        params.storageDirectory.c_str());
        return EXIT_FAILURE;
    }
    _display_stored_device(display, stored);
    return EXIT_SUCCESS;
}

// -b text as an unsigned decimal number; anything else means 0, the latest build.
uint32_t build_number(const std::string& build)
{
    // "" or any text with a non-digit, such as "12a", gives 0, while "99528558" gives 99528558.
    if (build.empty() || build.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return static_cast<uint32_t>(strtoul(build.c_str(), nullptr, 10));
}

int run_update(QuorvelDisplayInterface& display, Quorvel& engine, const Parameters& params)
{
    uint32_t build = build_number(params.build);
    bool ok;
    // Recovery goes through the serial port and does not need -d; every other transport does.
    if (params.transport == TRANSPORT_RECOVER) {
        ok = engine.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber,
                                     params.birdFile, params.override);
    } else if (params.serialNumber == 0) {
        display.message(ERROR, "Must specify the specific device to be updated");
        return EXIT_FAILURE;
    } else {
        ok = engine.Update_Firmware(params.serialNumber, build, params.birdFile, params.moduleAddress,
                                    params.routerSerial, params.override);
    }
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

int run_build_list(QuorvelDisplayInterface& display, Quorvel& engine, const Parameters& params)
{
    if (params.serialNumber == 0) {
        display.message(ERROR, "Error must supply a serial number for the List Builds command");
        // Only the short synopsis follows the error.
        _display_usage(false, false);
        return EXIT_FAILURE;
    }
    BuildMap builds = engine.Get_BuildList(params.serialNumber);
    _display_builds(display, builds, params.serialNumber);
    return EXIT_SUCCESS;
}

int run_check(QuorvelDisplayInterface& display, Quorvel& engine, const Parameters& params)
{
    if (params.birdFile.empty()) {
        display.message(ERROR, "-C must name the firmware file to check with -f");
        return EXIT_FAILURE;
    }
    return engine.Check_BirdFile(params.birdFile) ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv)
{
    Parameters params;
    CLI_Display display;
    // Log output goes to stderr, alongside the usage text.
    Log::SetOutput(stderr);
    // A signal or the file-size limit half-way through a store write must
    // not leave a temporary file behind or end the run without a message.
    InstallReplaceFileSignalCleanup();

    if (_get_params(display, argc, argv, params) != 0) {
        _display_app_version(display);
        _display_copyright(display);
        _display_usage(false, false);
        return EXIT_FAILURE;
    }
    _display_app_version(display);

    // Help, or no command bit at all (for example only -d or -OVERRIDE), prints the usage and
    // counts as success.
    if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(CMD_ANY)) {
        _display_copyright(display);
        _display_usage(params.debugMaskGiven, params.helpRequested);
        return EXIT_SUCCESS;
    }

    if (!prepare_storage(display, params))
        return EXIT_FAILURE;

    // The engine is built only after the storage directory exists, and it takes the display for
    // its own messages.
    Quorvel engine(params.serverUrl, params.storageDirectory, display);
    engine.SetHistory(params.logFile, params.historyMessage);
    engine.SetEcho(params.echo);
    int status = EXIT_SUCCESS;

    // Fixed order: -N, then -G, then the first of -D, -U, -B, -C and -I
    // with -d (-I -D is discovery showing the store as well).
    if (params.commands.IsSet(CMD_FINGERPRINT)) {
        int exitNow = run_fingerprint(display, engine, params, status);
        if (exitNow >= 0)
            return exitNow;
    }
    if (params.commands.IsSet(CMD_GET)) {
        int exitNow = run_get(display, engine, params, status);
        if (exitNow >= 0)
            return exitNow;
    }

    // Only one of these runs, and -D wins over -U, so -D -U only discovers. Its status replaces
    // the one -N or -G set; if none matches, that earlier status stands.
    if (params.commands.IsSet(CMD_DISCOVER))
        status = run_discover(display, engine, params);
    else if (params.commands.IsSet(CMD_UPDATE))
        status = run_update(display, engine, params);
    else if (params.commands.IsSet(CMD_BUILD_LIST))
        status = run_build_list(display, engine, params);
    else if (params.commands.IsSet(CMD_CHECK))
        status = run_check(display, engine, params);
    else if (params.commands.IsSet(CMD_INFO) && params.serialNumber != 0)
        status = run_info(display, engine, params);

    // Either engine flag forces failure even when every command reported success.
    if (engine.RecordFailed() || engine.PermissionDenied())
        status = EXIT_FAILURE;
    _release_params(params);
    return status;
}
