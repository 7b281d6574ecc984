// Firmware update (-U) of a module running its normal firmware: choose and
// load the image, stamp a generic image with the serial number, connect
// (directly or through a router), check the image against the module, send
// the loader, find the module again when the loader restarted it, send the
// firmware, and record the transfer in the store.

#include "Quorvel_update.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "BuildNumber.h"
#include "HistoryLog.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "Quorvel.h"
#include "QuorvelEntity.h"
#include "QuorvelStore.h"
#include "ReportingDisplay.h"
#include "Quorvel_discover.h"
#include "I2CClass.h"
#include "Quorvel_history.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "aDefs.h"
#include "aLink.h"
#include "aTime.h"

using Veltrane::Lumastrix::Link;
using Veltrane::Lumastrix::Module;
using Veltrane::Lumastrix::I2CClass;
using Veltrane::Lumastrix::SystemClass;

namespace {

const auto INFO = QuorvelDisplayInterface::LEVEL_INFO;
const auto ERROR = QuorvelDisplayInterface::LEVEL_ERROR;

// The build to transfer when none was asked for: the server's current one
// when the store has it, else the last download, else the last transfer;
// 0 when there is none.
uint32_t _choose_build(QuorvelDisplayInterface& display, const std::string& server, uint32_t serialNumber,
                       const QuorvelStoreItem& item, bool known)
{
    std::string current, firmware;
    UpdateServerRequest::QueryBuild(serialNumber, current, firmware, server.c_str());
    uint32_t build = BuildNumberOrZero(current);
    if (build != 0) {
        try {
            if (!known)
                throw std::runtime_error("no store entry");
            item.ReadBirdFile(QuorvelStore::ImageFileName(build));
        } catch (const std::runtime_error&) {
            display.message(INFO, "New firmware is available.  Quorvel will proceed if valid firmware is found locally.");
            build = 0;
        }
    }
    if (build == 0) {
        build = item.BuildAttribute(QuorvelStore::KEY_LATEST_DOWNLOAD);
        if (build != 0)
            display.message(INFO, "Updating with the Latest Download");
    }
    if (build == 0) {
        build = item.BuildAttribute(QuorvelStore::KEY_LATEST_TRANSFER);
        if (build != 0)
            display.message(INFO, "Updating with the Latest Transfer");
    }
    return build;
}

// USB first; a module that is not on USB is looked for over TCP/IP.
aErr _connect_direct(Module& module, uint32_t serialNumber)
{
    aErr err = module.connect(USB, serialNumber);
    if (err == aErrNotFound)
        err = module.connect(TCPIP, serialNumber);
    return err;
}

// The module's I2C address on the router's network; 0 (after the message)
// when the router's network does not show it.
uint8_t _find_routed_address(QuorvelDisplayInterface& display, Quorvel& engine, uint32_t serialNumber,
                             uint32_t routerSerial)
{
    std::vector<DeviceInfo> devices = engine.Discover_LXNetwork_Devices(routerSerial, INVALID);
    if (devices.empty()) {
        if (!engine.PermissionDenied())
            display.message(ERROR, "Unable to find modules on Network");
        return 0;
    }
    uint8_t address = 0;
    for (const DeviceInfo& device : devices)
        if (device.spec.serial_num == serialNumber)
            address = static_cast<uint8_t>(device.i2cAddress);
    if (address == 0)
        display.message(ERROR,
                        "Module address required for indirect firmware update, could not find serial number "
                        "[0x%08X] on network",
                        serialNumber);
    return address;
}

// The router a routed update goes through. While the update runs the router
// routes the host's packets to its I2C bus (without that they never reach
// the target); afterwards it is switched back, as the router scan does.
class RouterConnection {
public:
    RouterConnection() : router_(0, 0)
    {
        system_.init(&router_, 0);
        bus_.init(&router_, 0);
    }
    ~RouterConnection()
    {
        if (routing_)
            system_.routeToMe(0);
        router_.disconnect();
    }
    RouterConnection(const RouterConnection&) = delete;
    RouterConnection& operator=(const RouterConnection&) = delete;

    Module& module() { return router_; }
    aErr StartRouting()
    {
        aErr err = system_.routeToMe(1);
        routing_ = err == aErrNone;
        return err;
    }
    // Whether the module at this address is on the router's bus: a module
    // behind a router restarts without the link showing it.
    bool Hosts(uint8_t address) { return _module_on_bus(bus_, address); }

private:
    Module router_;
    SystemClass system_;
    I2CClass bus_;
    bool routing_ = false;
};

// Connects the target directly or through the router (kept in `router` for
// the rest of the update); reports a failure.
bool _connect_target(QuorvelDisplayInterface& display, Quorvel& engine, Module& target, uint32_t serialNumber,
                     uint32_t routerSerial, std::unique_ptr<RouterConnection>& router)
{
    if (routerSerial == 0) {
        if (_connect_direct(target, serialNumber) == aErrNone)
            return true;
        if (!engine.Report_Denied_USB(display, serialNumber))
            display.message(ERROR, "Failed to connect to module [%08X]", serialNumber);
        return false;
    }
    if (target.getModuleAddress() == 0) {
        uint8_t address = _find_routed_address(display, engine, serialNumber, routerSerial);
        if (address == 0)
            return false;
        target.setModuleAddress(address);
    }
    router = std::make_unique<RouterConnection>();
    if (_disableWeave(router->module(), display) != aErrNone)
        return false;
    if (_connect_direct(router->module(), routerSerial) != aErrNone) {
        if (!engine.Report_Denied_USB(display, routerSerial))
            display.message(ERROR, "Failed to connect to link module [%08X]", routerSerial);
        return false;
    }
    aErr err = router->StartRouting();
    if (err != aErrNone) {
        display.message(ERROR, "Error %d on route to me", err);
        return false;
    }
    if (target.connectThroughLinkModule(&router->module()) != aErrNone) {
        display.message(ERROR, "Failed to connect to module [%08X]", serialNumber);
        return false;
    }
    return true;
}

// After the loader started, the module may come back as a new device: a
// module on USB is looked for again by its serial number. A module reached
// over TCP/IP or through a router cannot be found by a USB search; it is
// reconnected the way it was reached.
void _reconnect_loader(Module& target, uint32_t serialNumber, bool routed,
                       const QuorvelEntity::PresenceCheck& presence)
{
    linkSpec spec = {};
    bool usbSearch = !routed && target.getLinkSpecifier(&spec) == aErrNone && spec.type == USB;
    ReconnectAfterRestart(
        target, RECONNECT_TRIES, RECONNECT_PAUSE_MS,
        [&] { return usbSearch ? target.discoverAndConnect(USB, serialNumber) : target.reconnect(); }, presence);
}

}  // namespace

bool _validate_birdfile(QuorvelDisplayInterface& display, const BirdFile& image, Module& module,
                        uint32_t serialNumber)
{
    if (image.blocks.empty())
        return false;
    if (!image.hasSerialOffsets && !image.ValidateSerialNumber(serialNumber))
        return false;

    Log::log(DEBUG_Quorvel, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t connected = 0;
    aErr err = system.getSerialNumber(&connected);
    if (err != aErrNone || connected != serialNumber) {
        Log::log(DEBUG_Quorvel, "Bird serial number and connected device don't match (%d).\n", err);
        return false;
    }
    uint8_t model = 0;
    err = system.getModel(&model);
    const char* modelName = aDefs_GetModelName(model);
    if (!image.ValidateModel(modelName)) {
        display.message(ERROR, "Connected device model and Bird file model do not match [%s] (%d)", modelName, err);
        return false;
    }
    return true;
}

aErr _transfer_loader(QuorvelDisplayInterface& display, Module& module, const BirdFile& image,
                      const QuorvelEntity::PresenceCheck& presence)
{
    QuorvelEntity entity;
    entity.init(&module, 0, true, false);
    entity.presence = presence;
    aErr err = entity.LoaderInit();
    if (err != aErrNone) {
        Log::log(DEBUG_Quorvel, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
        return err;
    }

    display.message(INFO, "Transferring loader to device");
    std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_TYPE_LOADER);
    display.display_progress(true);
    int transferred = 0;
    int total = 0;
    for (const BirdBlock& block : blocks) {
        display.message(INFO, "Transferring loader block %d of %d, %d bytes", transferred + 1,
                        static_cast<int>(blocks.size()), static_cast<int>(block.length));
        uint16_t blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
        // Normal firmware need not answer PREPARE for a loader.
        if (err == aErrTimeout) {
            err = aErrNone;
        } else if (err != aErrNone) {
            Log::log(DEBUG_Quorvel, "Error Preparing transfer [%d, %s].\n", err, aError_GetErrorText(err));
            break;
        }
        err = entity.LoaderTransfer(block.data, block.length);
        if (err != aErrNone) {
            // A loader with a block missing must not be started.
            Log::log(DEBUG_Quorvel, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
            break;
        }
        total += static_cast<int>(block.length);
        ++transferred;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", transferred, total);
    display.display_progress(false);
    if (err != aErrNone)
        return err;

    display.message(INFO, "Starting Load on Device");
    err = entity.LoaderStart();
    if (err == aErrTimeout) {
        Log::log(DEBUG_Quorvel, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        return aErrNone;
    }
    if (err != aErrNone)
        display.message(ERROR, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
    return err;
}

namespace {

// Whether a failed try left the link in doubt: anything but the module's
// own refusal (a failed status or sum) may have come from noise on the line
// or a lost connection.
bool _link_in_doubt(aErr err)
{
    return err != aErrInvalidOption;
}

// Before a block's next try, after one that failed on the link: the link is
// brought back in step (the handshake finds the frame boundaries again after
// noise, and a TCP link renews a connection the module closed), or, when
// that does not work (a USB link whose connection ended), connected again.
// The module's loader keeps running meanwhile and takes the block afresh.
aErr _restore_link(Module& module, const QuorvelEntity::PresenceCheck& presence,
                   const std::function<aErr()>& reconnect)
{
    Link* link = module.getLink();
    if (link && module.getStatus() != kLinkIOError && link->synchronize() == aErrNone)
        return aErrNone;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Link lost during the transfer, connecting again\n");
    return ReconnectAfterRestart(module, QuorvelEntity::RECONNECT_ATTEMPTS,
                                 QuorvelEntity::LOADER_START_RECONNECT_DELAY_MS,
                                 reconnect ? reconnect : [&module] { return module.reconnect(); }, presence);
}

}  // namespace

aErr _transfer_firmware(QuorvelDisplayInterface& display, Module& module, const BirdFile& image, bool throughRouter,
                        const QuorvelEntity::PresenceCheck& presence, const std::function<aErr()>& reconnect)
{
    QuorvelEntity entity;
    entity.init(&module, 0, true, throughRouter);
    entity.presence = presence;
    Log::log(DEBUG_Quorvel, "Transferring firmware to device %s\n", image.path.c_str());
    std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE);
    aErr err = aErrNone;
    unsigned number = 0;
    int total = 0;
    for (const BirdBlock& block : blocks) {
        ++number;
        for (int attempt = 0; attempt < FIRMWARE_BLOCK_TRIES; ++attempt) {
            display.message(INFO, "Transferring firmware block %u of %u, %d bytes", number,
                            static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
            if (attempt > 0)
                display.message(INFO, "  Retry %d", attempt);
            if (attempt > 0 && _link_in_doubt(err) && _restore_link(module, presence, reconnect) != aErrNone)
                Log::log(DEBUG_Quorvel, "Could not restore the link before the retry.\n");
            uint16_t blockSize = 0;
            err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
            if (err != aErrNone) {
                Log::log(DEBUG_Quorvel, "Error firmware transfer init: [%d, %s].\n", err, aError_GetErrorText(err));
                break;
            }
            err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (err == aErrNone)
                break;
            Log::log(DEBUG_Quorvel, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
        }
        if (err != aErrNone) {
            Log::log(DEBUG_Quorvel, "Error firmware transfer block failed.\n");
            break;
        }
        total += static_cast<int>(block.length);
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", static_cast<int>(err == aErrNone ? number : number - 1),
                    total);
    if (err != aErrNone)
        return err;
    err = entity.LoaderReboot(display);
    if (err == aErrTimeout)
        display.message(ERROR, "Module did not restart after the firmware transfer (no restart seen within %u ms)",
                        static_cast<unsigned>(entity.rebootWaitLimitMs));
    return err;
}

bool Quorvel::Update_Firmware(uint32_t serialNumber, uint32_t build, const std::string& birdFile,
                              uint8_t moduleAddress, uint32_t routerSerial, bool override)
{
    ReportingDisplay display(display_);
    if (serialNumber == 0) {
        display.message(ERROR, "Update command must specify the specific device");
        return false;
    }

    HistoryEntry history(*this, HistoryLog::OP_UPDATE, serialNumber, build);
    QuorvelStoreItem item;
    bool known = false;
    try {
        known = QuorvelStore(storageDirectory_).FindDevice(serialNumber, &item);
    } catch (const std::runtime_error& e) {
        display.message(ERROR, "%s", e.what());
        return false;
    }
    uint64_t start = aTime_GetMSTicks();

    if (birdFile.empty() && build == 0) {
        build = _choose_build(display, serverUrl_, serialNumber, item, known);
        if (build == 0) {
            display.message(ERROR, "Could not find valid build for this device.");
            return false;
        }
    }

    history.SetBuild(build);
    BirdFile image;
    try {
        image = load_bird(UPDATE_LABEL, birdFile, serialNumber, build, false);
    } catch (const std::runtime_error&) {
        display.message(ERROR, "Failed to load bird file");
        return false;
    }
    // An image from a file names its own build.
    if (!birdFile.empty())
        history.SetBuild(image.GetBuild());

    if (const BirdBlock* empty = image.FindEmptyLoadBlock()) {
        display.message(ERROR, "The firmware image holds a %s block with no data to write",
                        BirdFile::BlockTypeName(empty->type).c_str());
        return false;
    }
    if (image.hasSerialOffsets) {
        Log::log(DEBUG_Quorvel, "Setting serial number into firmware... ");
        if (!image.ReplaceSerialNumber(serialNumber)) {
            Log::log(DEBUG_Quorvel, "Error: Unable to modify serial number in bird.\n");
            display.message(ERROR, "Unable to modify serial number in bird");
            return false;
        }
        Log::log(DEBUG_Quorvel, " Serial Number inserted into firmware.\n");
    }

    std::unique_ptr<RouterConnection> router;
    Module target(moduleAddress, 0);
    aErr err = _disableWeave(target, display);
    if (err == aErrNone && !_connect_target(display, *this, target, serialNumber, routerSerial, router))
        err = aErrConnection;
    int errorsBefore = display.errors;
    if (err == aErrNone && !override && !_validate_birdfile(display, image, target, serialNumber)) {
        // One line per failure: a check that said why needs no other.
        if (display.errors == errorsBefore)
            display.message(ERROR, "Birdfile failed validation");
        return false;
    }
    QuorvelEntity::PresenceCheck presence;
    if (router)
        presence = [&router, &target] { return router->Hosts(target.getModuleAddress()); };
    if (err == aErrNone)
        err = _transfer_loader(display, target, image, presence);
    if (err == aErrNone && !target.isConnected())
        _reconnect_loader(target, serialNumber, routerSerial != 0, presence);
    // Through a router whose link ended, the router is connected again and
    // the target reached through it anew.
    std::function<aErr()> reconnect;
    if (router)
        reconnect = [&] {
            target.disconnect();
            router->module().disconnect();
            aErr connected = _connect_direct(router->module(), routerSerial);
            if (connected == aErrNone)
                connected = router->StartRouting();
            return connected == aErrNone ? target.connectThroughLinkModule(&router->module()) : connected;
        };
    if (err == aErrNone)
        err = _transfer_firmware(display, target, image, routerSerial != 0, presence, reconnect);
    target.disconnect();

    if (err != aErrNone) {
        Log::log(DEBUG_Quorvel, "Failed _transfer_firmware(): %d\n", err);
        if (display.errors == 0)
            display.message(ERROR, "Firmware update failed [%d, %s]", err, aError_GetErrorText(err));
        return false;
    }

    // The firmware is in either way; a missing record is still a failure,
    // since the next update relies on it.
    std::string transferred = birdFile.empty() ? QuorvelStore::ImageFileName(build) : birdFile;
    std::string recordError;
    try {
        // A device without a store entry gets one, so the record always lands.
        QuorvelStoreItem entry = known ? item : QuorvelStore(storageDirectory_).AddDevice(serialNumber);
        entry.attributes.Add(QuorvelStore::KEY_LATEST_TRANSFER, transferred);
        entry.attributes.Add(QuorvelStore::KEY_LAST_TRANSFER_DATE, KeyValueStore::TimeText());
        entry.SaveAttributes(recordError);
    } catch (const std::runtime_error& e) {
        recordError = e.what();
    }
    if (!recordError.empty())
        display.message(ERROR, "Could not record the transfer: %s", recordError.c_str());
    Log::log(DEBUG_Quorvel, "Updating device firmware: \n");
    display.message(INFO, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    // The firmware went in: the history says so even when the record failed.
    history.Succeeded();
    return recordError.empty();
}
