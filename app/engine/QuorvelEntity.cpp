/*
 * Drives a module's firmware upgrade through cmdUPGRADE packets. Each step sends one request with
 * sendPacket and waits in _await for the reply carrying the same sub-command. LoaderInit checks
 * that the loader answers. LoaderStart switches the module into its loader and reconnects if it
 * restarts. TransferPrepare obtains a block size that FirmwareTransfer uses to send the image in
 * pieces, each checked by _block_transfer and committed by FirmwareWrite. LoaderReboot restarts
 * the module and waits for the link to drop. Image data starts with a big-endian load address of
 * LOAD_ADDRESS_SIZE bytes, which the transfers skip. Behind a router the presence check stands in
 * for link events, both here and in the shared ReconnectAfterRestart.
 */
#include "QuorvelEntity.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Link.h"
#include "Log.h"
#include "aPacket.h"
#include "aTime.h"
#include "discover.h"

using Veltrane::Lumastrix::Link;
using Veltrane::Lumastrix::Module;

namespace {

// Reads four bytes as a big-endian word, so {0x00, 0x01, 0x02, 0x03} gives 0x00010203. The caller
// must have four readable bytes.
uint32_t _be32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace

QuorvelEntity::~QuorvelEntity() = default;

// Stores both options before passing the module, cmdUPGRADE and the index to EntityClass::init.
// verifySum decides whether _block_transfer asks for a checksum. skipRebootWait decides whether
// LoaderReboot waits for the link to drop.
void QuorvelEntity::init(Module* module, uint8_t index, bool verify, bool skipWait)
{
    verifySum = verify;
    skipRebootWait = skipWait;
    EntityClass::init(module, cmdUPGRADE, index);
}

// Waits for a cmdUPGRADE reply whose second byte is sub. On entry, length is the size of the
// two-byte match; callers then read it as the reply's length.
aErr QuorvelEntity::_await(uint8_t sub, uint8_t* reply, uint8_t* length)
{
    const uint8_t match[2] = {cmdUPGRADE, sub};
    // The reply is zeroed first, so bytes past a short reply read as 0. Callers rely on this when
    // they read fields before checking the length.
    memset(reply, 0, aPACKET_MAX_DATA);
    *length = sizeof match;
    return receivePacket(match, length, reply);
}

// Sends UPGRADE_INIT and requires a reply of at least INIT_REPLY_MIN bytes. The load base in reply
// bytes 2–5 is only logged, so success means only that the loader answered in full.
aErr QuorvelEntity::LoaderInit()
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const uint8_t request[] = {val_UPGRADE_INIT};
    aErr err = sendPacket(cmdUPGRADE, sizeof request, request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    err = _await(val_UPGRADE_INIT, reply, &length);
    if (err != aErrNone)
        return err;
    if (length < INIT_REPLY_MIN)
        return aErrPacket;
    uint32_t base = _be32(&reply[2]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
    return aErrNone;
}

// Announces a block by its flags and the four address bytes at its head, and learns from the
// UPGRADE_STATUS reply how many bytes per piece the module takes. In the reply, byte 2 is the
// status (0 is success) and bytes 3–4 are the size, big-endian: 0x01 0x00 grants 256. blockSize is
// only read for logging and is overwritten only on a good grant.
aErr QuorvelEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t* blockSize)
{
    // A block too short to hold its load address cannot be announced.
    if (!data || !blockSize || length < LOAD_ADDRESS_SIZE)
        return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags,
             *blockSize);
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags,
             data[0], data[1], data[2], data[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(_be32(data)));
    const uint8_t request[] = {val_UPGRADE_PREPARE, flags, data[0], data[1], data[2], data[3]};
    aErr err = sendPacket(cmdUPGRADE, sizeof request, request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    err = _await(val_UPGRADE_STATUS, reply, &replyLength);
    if (err != aErrNone)
        return err;
    // Reading these bytes before the length check is harmless because _await zeroed the buffer.
    // The check below decides whether the value counts.
    uint16_t granted = static_cast<uint16_t>(reply[3] << 8 | reply[4]);
    // A reply without the size, or a size of 0 (no piece could ever make
    // progress), is no usable grant.
    if (replyLength < PREPARE_REPLY_LENGTH || reply[2] != 0 || granted == 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    *blockSize = granted;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", granted);
    return aErrNone;
}

// Sends one block in UPGRADE_DATA packets of at most DATA_CHUNK_MAX bytes. The module echoes each
// chunk's byte count in reply[2]. counter grows by one per accepted chunk and keeps its value
// across calls. With verifySum set, it then asks for UPGRADE_SUM and compares the module's sum
// with the 32-bit wrapping sum of the bytes accepted here; for a block {1, 2, 3} that sum is 6.
aErr QuorvelEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t* counter)
{
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    uint32_t position = 0;
    int resends = 0;
    aErr err = aErrNone;
    // The loop ends when the whole block is accepted or when err is set, for example after too
    // many resends.
    while (position < length && err == aErrNone) {
        uint32_t chunk = std::min(length - position, DATA_CHUNK_MAX);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
                 static_cast<int>(chunk));
        uint8_t request[1 + DATA_CHUNK_MAX] = {val_UPGRADE_DATA};
        memcpy(&request[1], data + position, chunk);
        err = sendPacket(cmdUPGRADE, static_cast<uint8_t>(1 + chunk), request);
        if (err != aErrNone) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
            return err;
        }
        uint8_t reply[aPACKET_MAX_DATA];
        uint8_t replyLength = 0;
        if (_await(val_UPGRADE_DATA, reply, &replyLength) != aErrNone) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
            err = aErrPacket;
            break;
        }
        // On a count mismatch, position stays where it is, so the same chunk is sent again.
        if (reply[2] != chunk) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", reply[2],
                     static_cast<int>(chunk));
            // The same chunk again, but not for ever.
            if (++resends > DATA_CHUNK_RESENDS) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: chunk refused after %d resends.\n", DATA_CHUNK_RESENDS);
                err = aErrPacket;
            }
            // The continue re-tests err, so the loop ends as soon as the resend limit has set
            // aErrPacket.
            continue;
        }
        // An accepted chunk resets the resend count, so the limit applies to each chunk
        // separately.
        resends = 0;
        // Only accepted bytes enter the sum, so a resent chunk is counted once.
        for (uint32_t i = 0; i < chunk; ++i)
            sum += data[position + i];
        position += chunk;
        ++*counter;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 static_cast<int>(chunk), static_cast<int>(length - position), static_cast<int>(length));
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(position),
             static_cast<int>(length));
    // A failed transfer, or a call without verification, returns here without the sum exchange.
    if (err != aErrNone || !verifySum)
        return err;

    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    const uint8_t request[] = {val_UPGRADE_SUM};
    sendPacket(cmdUPGRADE, sizeof request, request);
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    if (_await(val_UPGRADE_STATUS, reply, &replyLength) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    // A reply too short to carry status and sum is no confirmation.
    uint8_t status = replyLength >= 3 ? reply[2] : 0xFF;
    // The sum occupies reply bytes 3–6, which is why at least 7 bytes are required. On a short
    // reply these bytes are zero, and the length test below rejects it.
    uint32_t moduleSum = _be32(&reply[3]);
    // Confirmation needs all three conditions: seven bytes, status 0, and the module's sum equal
    // to the local one.
    if (replyLength >= 7 && status == 0 && moduleSum == sum) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
                 moduleSum, static_cast<int>(*counter));
        return aErrNone;
    }
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, moduleSum);
    return aErrInvalidOption;
}

// Sends the image body after its address header as one _block_transfer, with the address only
// logged. Unlike FirmwareTransfer, it neither splits the body by a granted size nor issues
// FirmwareWrite, and its chunk counter is discarded.
aErr QuorvelEntity::LoaderTransfer(const uint8_t* data, uint32_t length)
{
    if (!data || length < LOAD_ADDRESS_SIZE)
        return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", _be32(data),
             static_cast<int>(length - LOAD_ADDRESS_SIZE));
    uint32_t counter = 0;
    return _block_transfer(data + LOAD_ADDRESS_SIZE, length - LOAD_ADDRESS_SIZE, &counter);
}

// Sends the body after the address header in pieces of at most blockSize bytes, as granted by
// TransferPrepare. Each piece is a checked _block_transfer followed by FirmwareWrite, and the
// first error stops the loop. For example, length 1004 with blockSize 256 gives pieces of 256,
// 256, 256 and 232. The progress display is switched on and off around the loop, so it closes on
// errors as well.
aErr QuorvelEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                                     QuorvelDisplayInterface& display)
{
    if (!data || length < LOAD_ADDRESS_SIZE)
        return aErrParam;
    if (blockSize == 0)
        return aErrInvalidOption;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", _be32(data),
             static_cast<int>(length - LOAD_ADDRESS_SIZE));
    // Turns off timestamps on log lines from this point on.
    Log::timestamped = false;
    uint32_t remaining = length - LOAD_ADDRESS_SIZE;
    const uint8_t* position = data + LOAD_ADDRESS_SIZE;
    uint32_t counter = 0;
    aErr err = aErrNone;
    display.display_progress(true);
    while (remaining > 0 && err == aErrNone) {
        uint32_t piece = std::min<uint32_t>(remaining, blockSize);
        err = _block_transfer(position, piece, &counter);
        if (err != aErrNone)
            break;
        position += piece;
        remaining -= piece;
        // Adds one more count per piece, on top of the per-chunk counts from _block_transfer.
        ++counter;
        // The fraction counts the header in both terms. With length 1004, after the first 256-byte
        // piece it is 260/1004, and it reaches 1.0 when remaining is 0.
        display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 static_cast<int>(piece), static_cast<int>(remaining), static_cast<int>(length));
        // The write's result becomes the loop's err, so a refused write ends the transfer before
        // the next piece is sent.
        err = FirmwareWrite(piece);
    }
    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n",
             static_cast<int>(length - LOAD_ADDRESS_SIZE - remaining), static_cast<int>(length - LOAD_ADDRESS_SIZE));
    if (err != aErrNone)
        Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return err;
}

// Asks the loader to write the count bytes just received. count travels as two big-endian bytes,
// so only its low 16 bits are sent: 256 goes as 0x01 0x00. Success needs an UPGRADE_STATUS reply
// with status 0 in byte 2.
aErr QuorvelEntity::FirmwareWrite(uint32_t count)
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             static_cast<int>(count));
    const uint8_t request[] = {val_UPGRADE_WRITE, static_cast<uint8_t>(count >> 8 & 0xFF),
                               static_cast<uint8_t>(count & 0xFF)};
    aErr err = sendPacket(cmdUPGRADE, sizeof request, request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err,
                 aError_GetErrorText(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    err = _await(val_UPGRADE_STATUS, reply, &replyLength);
    // Without a status byte the write is not confirmed.
    uint8_t status = (err == aErrNone && replyLength >= 3) ? reply[2] : 0xFF;
    // A receive error also reaches here as status 0xFF, so every failure returns aErrInvalidOption
    // rather than the receive error.
    if (status != 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

namespace {

using Clock = std::chrono::steady_clock;

// Returns the milliseconds until the deadline, clamped to 0 once it has passed, so callers can
// treat 0 as "time is up".
uint32_t _ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// Waits, at most milliseconds, for the module to be back after a restart.
void _await_return(const linkSpec* spec, const QuorvelEntity::PresenceCheck& presence, uint32_t milliseconds)
{
    // With a presence check, the module is asked before each sleep of at most PRESENCE_PROBE_MS,
    // with the last sleep cut to the time left, until it answers or the time runs out. With 1000
    // ms and a 300 ms probe, the sleeps are 300, 300, 300 and 100.
    if (presence) {
        // A module behind a router announces nothing: it is asked again.
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        for (uint32_t left = milliseconds; left > 0 && !presence(); left = _ms_left(deadline))
            aTime_MSSleep(std::min(left, QuorvelEntity::PRESENCE_PROBE_MS));
        return;
    }
    // Otherwise discovery waits for the module. With no link spec, or if that wait is
    // unimplemented, a plain sleep of the same length is used; other results return at once.
    if (!spec || aDiscovery_AwaitModule(spec, milliseconds) == aErrUnimplemented)
        aTime_MSSleep(milliseconds);
}

}  // namespace

// Drops the link, then calls connect up to tries times, waiting pauseMs (or until the module is
// seen again) between attempts but not after the last. An attempt counts only if connect succeeds,
// the presence check (when set) answers, and the module reports connected. Returns aErrNone or the
// last attempt's error, and aErrNotFound when tries is 0 or less.
aErr ReconnectAfterRestart(Module& module, int tries, uint32_t pauseMs, const std::function<aErr()>& connect,
                           const QuorvelEntity::PresenceCheck& presence)
{
    linkSpec spec = {};
    // The link spec is read before the disconnect because the waits between attempts use it to
    // look for the module.
    bool known = module.getLinkSpecifier(&spec) == aErrNone;
    module.disconnect();
    aErr err = aErrNotFound;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        Log::log(DEBUG_Network_LINK, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt, tries);
        err = connect();
        // Through a router the link is there while the module is not.
        if (err == aErrNone && presence && !presence())
            err = aErrNotFound;
        if (err == aErrNone && module.isConnected()) {
            Log::log(DEBUG_Network_FIRM, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        // A connect that reported success without leaving the module connected is turned into an
        // error, so the caller never sees aErrNone for it.
        if (err == aErrNone)
            err = aErrConnection;
        // A connect that came up without learning the address still holds the link.
        module.disconnect();
        Log::log(DEBUG_Network_FIRM, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 static_cast<int>(pauseMs));
        if (attempt < tries)
            _await_return(known ? &spec : nullptr, presence, pauseMs);
    }
    return err;
}

// Waits up to aLINK_REPLY_TIMEOUT_MS for the LOAD reply, passing lossesBefore to the link's
// receive in each slice. With a presence check, the first slice is at most PRESENCE_FIRST_ASK_MS
// and later slices at most PRESENCE_PROBE_MS. A timed-out slice whose presence check fails counts
// as aErrConnection. restarted is set exactly when the result is aErrConnection.
aErr QuorvelEntity::_await_load_reply(uint32_t lossesBefore, uint8_t* reply, uint8_t* length, bool* restarted)
{
    Module* module = getModule();
    Link* link = module ? module->getLink() : nullptr;
    *restarted = false;
    if (!link)
        return aErrResource;
    const uint8_t match[2] = {cmdUPGRADE, val_UPGRADE_LOAD};
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(aLINK_REPLY_TIMEOUT_MS);
    bool firstSlice = true;
    for (;;) {
        memset(reply, 0, aPACKET_MAX_DATA);
        *length = sizeof match;
        // Through a router the link stays up: the module is asked for
        // between slices of the wait.
        uint32_t slice = _ms_left(deadline);
        if (presence)
            slice = std::min(slice, firstSlice ? PRESENCE_FIRST_ASK_MS : PRESENCE_PROBE_MS);
        firstSlice = false;
        aErr err = link->receivePacketUnlessLost(module->getModuleAddress(), match, length, reply, lossesBefore,
                                                 slice);
        if (err == aErrTimeout && presence && !presence())
            err = aErrConnection;
        *restarted = err == aErrConnection;
        // Only a timeout with time left goes round again. A reply, a lost connection or any other
        // error ends the wait.
        if (err != aErrTimeout || _ms_left(deadline) == 0)
            return err;
    }
}

// Sends UPGRADE_LOAD and accepts a direct confirmation. When none comes, it reconnects, because
// the module usually restarts into its loader. After the reconnect, a module that did not restart
// gets one more chance to confirm. Every failure after a successful send is reported as
// aErrTimeout.
aErr QuorvelEntity::LoaderStart()
{
    Module* module = getModule();
    if (!module)
        return aErrResource;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    // Counted before LOAD goes out: the module may restart at once.
    Link* link = module->getLink();
    uint32_t lossesBefore = link ? link->getConnectionLosses() : 0;
    const uint8_t request[] = {val_UPGRADE_LOAD};
    aErr err = sendPacket(cmdUPGRADE, sizeof request, request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    bool restarted = false;
    if (_await_load_reply(lossesBefore, reply, &length, &restarted) == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    if (restarted)
        Log::log(DEBUG_Network_FIRM, "NETWORK: Module restarted instead of confirming the loader start\n");
    // Usually the module restarted into its loader and its link dropped.
    err = _reconnect(LOADER_START_RECONNECT_DELAY_MS);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err,
                 aError_GetErrorText(err));
        return aErrTimeout;
    }
    // A loader that restarted the module knows nothing of the LOAD it was
    // started by: only a module that neither answered nor restarted may
    // still confirm it.
    err = restarted ? aErrTimeout : _await(val_UPGRADE_LOAD, reply, &length);
    if (err == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return aErrNone;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
             aError_GetErrorText(err));
    return aErrTimeout;
}

// Retries the module's own reconnect RECONNECT_ATTEMPTS times through ReconnectAfterRestart, with
// delayMs between tries and the entity's presence check.
aErr QuorvelEntity::_reconnect(uint32_t delayMs)
{
    Module* module = getModule();
    if (!module)
        return aErrResource;
    return ReconnectAfterRestart(*module, RECONNECT_ATTEMPTS, delayMs, [module] { return module->reconnect(); },
                                 presence);
}

// Returns true at once when there is no link or the module is not connected. Otherwise it returns
// whether the link reports a connection loss, given the count taken before the request, within the
// given milliseconds.
bool QuorvelEntity::_await_link_drop(uint32_t lossesBefore, uint32_t milliseconds)
{
    Module* module = getModule();
    Link* link = module->getLink();
    if (!link || !module->isConnected())
        return true;
    return link->awaitConnectionLoss(lossesBefore, milliseconds) == aErrNone;
}

// Sends UPGRADE_REBOOT and, unless skipRebootWait is set, waits in rounds of REBOOT_ROUND_MS for
// the link to drop, turning the spinner, for at most rebootWaitLimitMs. A send failure is
// returned, but the wait still runs. A link that never drops yields aErrTimeout only when the send
// succeeded.
aErr QuorvelEntity::LoaderReboot(QuorvelDisplayInterface& display)
{
    Module* module = getModule();
    if (!module)
        return aErrResource;
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const uint8_t request[] = {val_UPGRADE_REBOOT};
    // Counted before REBOOT goes out: the module may close at once.
    Link* link = module->getLink();
    uint32_t lossesBefore = link ? link->getConnectionLosses() : 0;
    aErr result = sendPacket(cmdUPGRADE, sizeof request, request);
    if (result != aErrNone)
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    // The limit is counted from just after the send, so a slow send does not shorten the wait.
    uint64_t deadline = aTime_GetMSTicks() + rebootWaitLimitMs;
    // The loop also ends as soon as the module reads as disconnected, including before the first
    // round.
    while (module->isConnected()) {
        // Behind a router the module restarts without the link showing it.
        bool dropped = presence || _await_link_drop(lossesBefore, REBOOT_ROUND_MS);
        display.update_spinner(true, REBOOT_SPINNER_LABEL);
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        if (skipRebootWait || dropped)
            break;
        // A module that never lets go of the link must not hold the update for ever.
        if (aTime_GetMSTicks() >= deadline) {
            Log::log(DEBUG_Network_FIRM, "NETWORK: Link did not drop within %u ms after REBOOT\n",
                     static_cast<unsigned>(rebootWaitLimitMs));
            if (result == aErrNone)
                result = aErrTimeout;
            break;
        }
    }
    // The spinner is stopped on every path out of the wait.
    display.update_spinner(false, REBOOT_SPINNER_LABEL);
    return result;
}
