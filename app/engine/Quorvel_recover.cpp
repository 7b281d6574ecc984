// Recovery through the boot ROM (-N, -U -t RECOVER). A module whose firmware
// no longer runs still has its processor's boot ROM. An LPC's answers the
// serial in-system-programming commands: its fingerprint is the device
// serial number it reports, and the firmware goes straight into its flash,
// 4096 bytes at a time through RAM. An i.MX's loads a recovery loader into
// RAM over the serial download protocol and starts it; the loader shows up
// on USB as a module, reports the fingerprint and takes the firmware with
// the upgrade command.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "HID_SDPLoader.h"
#include "HistoryLog.h"
#include "LineEcho.h"
#include "Log.h"
#include "NXPSerial.h"
#include "Quorvel.h"
#include "QuorvelStore.h"
#include "Quorvel_discover.h"
#include "Quorvel_history.h"
#include "Quorvel_permission.h"
#include "Quorvel_recover.h"
#include "Quorvel_update.h"
#include "SDPLoader.h"
#include "ReportingDisplay.h"
#include "Serial_SDPLoader.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "aTime.h"

using Veltrane::Lumastrix::Module;
using Veltrane::Lumastrix::SystemClass;

namespace {

const auto INFO = QuorvelDisplayInterface::LEVEL_INFO;
const auto ERROR = QuorvelDisplayInterface::LEVEL_ERROR;
const char* const TRANSFER_FAILED = "Failed to transfer firmware";

// What -e showed of the boot ROM's line is written out whole when an
// operation ends, however it ends.
class EchoFlush {
public:
    EchoFlush() = default;
    ~EchoFlush() { LineEcho::Flush(); }
    EchoFlush(const EchoFlush&) = delete;
    EchoFlush& operator=(const EchoFlush&) = delete;
};

uint32_t _load_be32(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

bool _get_fingerprint_lpc(const std::string& port, uint32_t rate, Fingerprint& fingerprint)
{
    NXPSerialClass nxp;
    aErr err = nxp.Connect(port.c_str(), rate);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    err = nxp.Sync();
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (nxp.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    for (size_t i = 0; i < FINGERPRINT_WORDS; ++i)
        fingerprint.words[i] = nxp.DeviceId()[i];
    return true;
}

// Writes the image's loader blocks into the i.MX's RAM through its boot ROM
// and starts the loader.
aErr _transfer_recovery_loader(QuorvelDisplayInterface&, const BirdFile& image, const std::string& port)
{
    Log::log(DEBUG_Quorvel, "Transfer Loader via Serial Interface (iMX):\n");
    std::unique_ptr<SDPLoader_Interface> transport;
    if (port == HID_PORT)
        transport = std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID);
    else
        transport = std::make_unique<Serial_SDPLoader>(port);
    SDPLoader loader;
    loader.setLoader(transport);
    if (loader.init() != SDPLoader::STATUS_OK)
        return aErrNotReady;

    int number = 0;
    for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_TYPE_LOADER)) {
        std::vector<uint8_t> payload;
        if (block.length >= 4)
            payload.assign(block.data + 4, block.data + block.length);
        Log::log(DEBUG_Quorvel, "Writting Block: %d, size %zu, address: %d\b", number++, payload.size(),
                 static_cast<int>(block.address));
        if (loader.writeLoader(std::move(payload), block.address) != SDPLoader::STATUS_OK)
            return aErrConnection;
    }

    uint32_t start = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    std::vector<BirdBlock> starts = image.FindBlocks(BirdFile::BLOCK_TYPE_START_ADDRESS);
    if (!starts.empty() && starts.front().length >= 4)
        start = _load_be32(starts.front().data);
    loader.startLoader(start);
    return aErrNone;
}

// The recovery image for an i.MX fingerprint: the file given for a real
// serial number, or the store's latest download for the serial number
// (downloaded first, quietly, when the store has no entry). Throws
// std::runtime_error when there is none.
BirdFile _recovery_loader_image(QuorvelDisplayInterface& display, Quorvel& quorvel, uint32_t serialNumber,
                                const std::string& path)
{
    if (!path.empty())
        return BirdFile(path);
    QuorvelStore store(quorvel.StorageDirectory());
    QuorvelStoreItem item;
    bool known = store.FindDevice(serialNumber, &item);
    std::string fileName;
    if (known) {
        const char* latest = item.attributes[QuorvelStore::KEY_LATEST_DOWNLOAD];
        fileName = latest ? latest : "";
    } else {
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        uint32_t build = quorvel.Download_Firmware(serialNumber, "", false, false);
        if (build != 0) {
            fileName = QuorvelStore::ImageFileName(build);
            known = store.FindDevice(serialNumber, &item);
        }
        display.mute_messages(false);
    }
    if (!known)
        throw std::runtime_error("no recovery image for " + QuorvelStore::DeviceName(serialNumber));
    return item.ReadBirdFile(fileName);
}

// Finds the started recovery loader on USB, trying each serial number in turn.
bool _connect_recovery_loader(Module& module, const std::vector<uint32_t>& serialNumbers)
{
    for (int attempt = 0; attempt < RECONNECT_TRIES; ++attempt) {
        for (uint32_t serialNumber : serialNumbers) {
            if (module.discoverAndConnect(USB, serialNumber) == aErrNone && module.isConnected())
                return true;
            module.disconnect();
        }
        aTime_MSSleep(RECONNECT_PAUSE_MS);
    }
    return false;
}

bool _get_fingerprint_imx(QuorvelDisplayInterface& display, Quorvel& quorvel, const std::string& port,
                          uint32_t serialNumber, const std::string& path, Fingerprint& fingerprint, bool reset)
{
    // A boot ROM that is there but may not be opened: no image is worth fetching.
    if (port == HID_PORT && quorvel.Report_Denied_Nodes(display, HID_SDPLoader::DeviceNodes(IMX1050::VID, IMX1050::PID),
                                                        DEVICE_KIND_BOOT_ROM_HID))
        return false;
    if (serialNumber == 0)
        serialNumber = Quorvel::DEFAULT_SERIAL_NUMBER;
    if (!path.empty() && serialNumber == Quorvel::DEFAULT_SERIAL_NUMBER) {
        display.message(ERROR, "Add serial number or remove the bird filename to use a default recovery image.");
        return false;
    }
    BirdFile image;
    try {
        image = _recovery_loader_image(display, quorvel, serialNumber, path);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }
    if (_transfer_recovery_loader(display, image, port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, 0);
    if (_disableWeave(module, display) != aErrNone)
        return false;
    // A loader shows itself under the device's serial number or the default
    // one; the transfer looks for both, and so does the fingerprint.
    if (!_connect_recovery_loader(module, {serialNumber, Quorvel::DEFAULT_SERIAL_NUMBER})) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        quorvel.Report_Denied_USB(display, 0);
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    for (uint8_t subindex = 0; subindex < FINGERPRINT_WORDS; ++subindex) {
        uint32_t word = 0;
        if (system.getUEI32(FINGERPRINT_OPTION, subindex, &word) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", subindex);
            return false;
        }
        fingerprint.words[FINGERPRINT_WORDS - 1 - subindex] = word;
    }
    if (reset)
        system.reset();
    return true;
}

bool _recover_firmware_imx(QuorvelDisplayInterface& display, Quorvel& quorvel, const BirdFile& image,
                           uint32_t serialNumber)
{
    Module module(0, 0);
    if (_disableWeave(module, display) != aErrNone) {
        display.message(ERROR, "%s", TRANSFER_FAILED);
        return false;
    }
    if (!_connect_recovery_loader(module, {Quorvel::DEFAULT_SERIAL_NUMBER, serialNumber})) {
        if (!quorvel.Report_Denied_USB(display, 0))
            display.message(ERROR, "Could not connect to device");
        return false;
    }
    ReportingDisplay transfer(display);
    if (_transfer_firmware(transfer, module, image, false) != aErrNone) {
        // One line: the transfer's own when it gave one.
        if (transfer.errors == 0)
            display.message(ERROR, "%s", TRANSFER_FAILED);
        return false;
    }
    return true;
}

// One step of a firmware block: through RAM into flash. The RAM write
// covers the whole copy, the bytes past the step erased (0xFF): a copy takes
// 256, 512, 1024 or 4096 bytes, and the chip takes only whole words.
bool _program_lpc_step(NXPSerialClass& nxp, const uint8_t* bytes, uint32_t step, uint32_t address)
{
    uint32_t copy = NXPSerialClass::CopyLength(step);
    std::vector<uint8_t> ram(bytes, bytes + step);
    ram.resize(copy, 0xFF);
    Log::log(DEBUG_Quorvel, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(step), address);
    Log::log(DEBUG_Quorvel, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(step),
             NXPSerialClass::WRITE_ADDRESS);
    if (nxp.Write(NXPSerialClass::WRITE_ADDRESS, copy, ram.data()) != aErrNone) {
        Log::log(DEBUG_Network_LINK, "\t Write to RAM failed\n");
        return false;
    }
    uint32_t first = NXPSerialClass::SectorFromAddress(address);
    uint32_t last = NXPSerialClass::SectorFromAddress(address + step - 1);
    Log::log(DEBUG_Quorvel, "\t Prepare to copy to sector(s) %d to %d\n", first, last);
    if (nxp.Prepare(first, last) != aErrNone) {
        Log::log(DEBUG_Network_LINK, "\t Prepare failed\n");
        return false;
    }
    Log::log(DEBUG_Quorvel, "\t Copy %d bytes from %08X to %08X\n", copy, NXPSerialClass::WRITE_ADDRESS, address);
    if (nxp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copy) != aErrNone) {
        Log::log(DEBUG_Network_LINK, "\t Transfer to flash failed\n");
        return false;
    }
    return true;
}

// Programs one firmware block, LPC_CHUNK_BYTES at a time, under the progress bar.
bool _program_lpc_block(QuorvelDisplayInterface& display, NXPSerialClass& nxp, const BirdBlock& block)
{
    const uint8_t* payload = block.data + 4;
    uint32_t length = block.payloadLength();
    bool ok = true;
    for (uint32_t offset = 0; ok && offset < length;) {
        uint32_t step = length - offset < LPC_CHUNK_BYTES ? length - offset : LPC_CHUNK_BYTES;
        ok = _program_lpc_step(nxp, payload + offset, step, block.address + offset);
        offset += step;
        display.update_progress(static_cast<double>(offset) / length, nullptr);
    }
    return ok;
}

bool _recover_firmware_lpc(QuorvelDisplayInterface& display, const BirdFile& image, const std::string& port,
                           uint32_t rate, const Fingerprint&)
{
    NXPSerialClass nxp;
    // Each failure is logged where it happens and shown once to the user.
    auto fail = [&display](const char* format, const char* argument) {
        Log::log(DEBUG_Network_LINK, format, argument);
        display.message(ERROR, "%s", TRANSFER_FAILED);
        return false;
    };
    if (nxp.Connect(port.c_str(), rate) != aErrNone)
        return fail("Could not connect to %s\n", port.c_str());
    Log::log(DEBUG_Quorvel, "\n\tUnlock Memory:\n");
    if (nxp.Unlock() != aErrNone)
        return fail("%s", "Could not unlock\n");
    Log::log(DEBUG_Quorvel, "\n\tPrepare ALL memory for update:\n");
    if (nxp.Prepare(LPC_FIRST_SECTOR, LPC_LAST_SECTOR) != aErrNone)
        return fail("%s", "Could not prepare\n");
    Log::log(DEBUG_Quorvel, "\n\tErase all memory before update:\n");
    if (nxp.Erase(LPC_FIRST_SECTOR, LPC_LAST_SECTOR) != aErrNone)
        return fail("%s", "Could not erase\n");
    nxp.SetEcho(false);
    Log::log(DEBUG_Quorvel, "Updating device firmware: \n");
    Log::log(DEBUG_Quorvel, "Transferring firmware to device from [%s]\n", image.path.c_str());

    std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE);
    int count = static_cast<int>(blocks.size()) - 1;
    int number = 0;
    int total = 0;
    for (const BirdBlock& block : blocks) {
        if (block.length == LPC_END_BLOCK_LENGTH)
            break;
        int length = static_cast<int>(block.payloadLength());
        display.message(INFO, "Transferring firmware block %d of %d, %d bytes", ++number, count, length);
        display.display_progress(true);
        Log::log(DEBUG_Quorvel, "Transferring firmware block: %d bytes to address 0x%08X\n", length, block.address);
        bool ok = _program_lpc_block(display, nxp, block);
        display.display_progress(false);
        if (!ok) {
            display.message(ERROR, "%s", TRANSFER_FAILED);
            return false;
        }
        total += length;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", count, total);

    // With echo off the chip cannot be started as the flow expects; and a
    // chip that does not answer now has not taken the transfer as a whole.
    aErr err = nxp.SetEcho(true);
    if (err != aErrNone) {
        display.message(ERROR, "Recovery Error transfering data to device ==> [%d, %s]", err,
                        aError_GetErrorText(err));
        return false;
    }
    display.message(INFO, "Rebooting Device");
    nxp.ExecuteFrom(LPC_START_ADDRESS);
    return true;
}

}  // namespace

void Quorvel::SetEcho(bool on)
{
    LineEcho::Enable(on);
}

bool Quorvel::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serialNumber,
                              const std::string& birdFile, uint32_t baudRate, bool reset)
{
    EchoFlush flush;
    if (port != HID_PORT && Report_Denied_Nodes(display_, {port}, DEVICE_KIND_SERIAL_PORT))
        return false;
    if (_get_fingerprint_lpc(port, baudRate, fingerprint)) {
        processorFamily_ = FAMILY_LPC;
        return true;
    }
    processorFamily_ = FAMILY_IMX;
    return _get_fingerprint_imx(display_, *this, port, serialNumber, birdFile, fingerprint, reset);
}

bool Quorvel::Recover_Firmware(const std::string& port, uint32_t build, uint32_t, uint32_t serialNumber,
                               const std::string& birdFile, bool)
{
    EchoFlush flush;
    HistoryEntry history(*this, HistoryLog::OP_RECOVER, serialNumber, build);
    uint64_t start = aTime_GetMSTicks();
    Fingerprint fingerprint;
    // The i.MX recovery loader started for the fingerprint keeps running.
    if (!Get_Fingerprint(fingerprint, port, serialNumber, birdFile, RECOVERY_BAUD_RATE, false)) {
        if (!PermissionDenied())
            display_.message(ERROR, "Could not get Device Identifier");
        return false;
    }
    if (birdFile.empty()) {
        uint32_t recoveryBuild = 0;
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, serialNumber, recoveryBuild,
                                                  serverUrl_.c_str())) {
            display_.message(ERROR, "Failed to retrieve recovery information from Veltrane server");
            return false;
        }
        if (build == 0)
            build = recoveryBuild;
        history.SetSerialNumber(serialNumber);
    } else {
        build = 0;
    }
    history.SetBuild(build);

    BirdFile image;
    try {
        image = load_bird(RECOVERY_LABEL, birdFile, serialNumber, build, true);
    } catch (const std::runtime_error&) {
        display_.message(ERROR, "Failed to load bird file");
        return false;
    }
    if (!birdFile.empty())
        history.SetBuild(image.GetBuild());
    if (image.hasSerialOffsets) {
        display_.message(ERROR, "Quorvel does not support offline recovery");
        return false;
    }

    bool ok = false;
    if (processorFamily_ == FAMILY_IMX) {
        ok = _recover_firmware_imx(display_, *this, image, serialNumber);
    } else if (processorFamily_ == FAMILY_LPC) {
        image.DecodeFirmwareBlocks(fingerprint.words);
        // The boot ROM stays at the rate it synchronised at in the
        // fingerprint step; another rate would reach it as noise.
        ok = _recover_firmware_lpc(display_, image, port, RECOVERY_BAUD_RATE, fingerprint);
    } else {
        display_.message(ERROR, "Unknown device");
    }
    display_.message(INFO, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    if (ok)
        history.Succeeded();
    return ok;
}
