/*
 * Declares the state shared by the parser, the tables and main. Command bits are gathered in
 * CommandsClass, and the Parameters record is what the parser fills. The header also gives the
 * option table row type and the parsing and display functions. _get_params fills a Parameters,
 * main reads its command bits to choose what to run, and the display functions print what the
 * engine returns.
 */
#ifndef QUORVEL_PARAMETERS_H
#define QUORVEL_PARAMETERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "Quorvel.h"
#include "QuorvelDisplayInterface.h"
#include "aDefs.h"

// Command bits set by the command-line options.
enum COMMANDS : uint32_t {
    CMD_DISCOVER = 0x1,
    CMD_UPDATE = 0x2,
    CMD_BUILD_LIST = 0x4,
    CMD_GET = 0x8,
    CMD_INFO = 0x10,
    CMD_CHECK = 0x20,
    CMD_FINGERPRINT = 0x40,
    CMD_Z = 0x80,
    // Left out of CMD_ANY, so a help request alone does not count as a command.
    CMD_HELP = 0x80000000,
};
// Covers each command bit from CMD_DISCOVER to CMD_Z (0x1 to 0x80). main shows the usage when none
// of them is set.
constexpr uint32_t CMD_ANY = 0x305FF;

class CommandsClass {
public:
    void Set(uint32_t c) { mask_ |= c; }
    // True when any bit of m is set, so IsSet(CMD_ANY) asks whether any command was given at all.
    bool IsSet(uint32_t m) const { return (mask_ & m) != 0; }
    uint32_t Mask() const { return mask_; }

private:
    uint32_t mask_ = 0;
};

// -t RECOVER: not a link kind, the boot-ROM route.
constexpr int32_t TRANSPORT_RECOVER = 255;
constexpr uint32_t DEFAULT_BAUD_RATE = 115200;
constexpr size_t HOME_DIRECTORY_SIZE = 2048;

extern const char* const QUORVEL_APP_NAME;        // "Quorvel"

struct Parameters {
    CommandsClass commands;
    // 0 means no device was named; the run functions in main test for it.
    uint32_t serialNumber = 0;
    uint32_t routerSerial = 0;
    int32_t transport = USB;
    // Lets run_discover tell a chosen transport from the USB default.
    bool transportGiven = false;
    std::string serialPort;
    uint32_t baudRate = DEFAULT_BAUD_RATE;
    uint8_t moduleAddress = 0;
    std::string birdFile;
    std::string historyMessage;
    std::string build;
    bool echo = false;
    std::string serverUrl;
    bool flagN = false;
    std::string storageDirectory;
    std::string programName;
    std::string homeDirectory;
    std::string logMode = "a+";
    std::string logFile = Quorvel::DefaultHistoryFile();
    // Set by -OVERRIDE and passed to the engine's download, update and recovery calls.
    bool override = false;
    uint32_t debugMask = 0;
    bool debugMaskGiven = false;
    bool helpRequested = false;
};

// The option table.
enum { OPT_HELP = 0, OPT_COMMAND = 1, OPT_PARAMETER = 2 };
enum { ARG_NONE = 0, ARG_SEPARATE = 1 };
struct OptionRow {
    // -1 appears only in the row that ends g_rgOptions.
    int32_t kind;
    const char* text;
    // ARG_NONE or ARG_SEPARATE; only ARG_SEPARATE rows receive an argument.
    int32_t argument;
};
extern const OptionRow g_rgOptions[];

int _get_params(QuorvelDisplayInterface& display, int argc, const char* const* argv, Parameters& params);
int _validate_params(Parameters& params);
void _release_params(Parameters& params);
uint32_t _get_hex_arg(const char* text, const char** end);
uint32_t _get_int_arg(const char* text, const char** end);

void _display_app_version(QuorvelDisplayInterface& display);
void _display_copyright(QuorvelDisplayInterface& display);
void _display_usage(bool extended, bool help);
void _display_device_list(QuorvelDisplayInterface& display, const std::vector<DeviceInfo>& list, int32_t type);
void _display_builds(QuorvelDisplayInterface& display, const BuildMap& builds, uint32_t serial);
void _display_fingerprint(QuorvelDisplayInterface& display, const Fingerprint& fingerprint);
// What the store holds for a device (-I); with the module as discovery found
// it, also whether a newer build is stored than the one it runs.
void _display_stored_device(QuorvelDisplayInterface& display, const StoredDevice& stored,
                            const DeviceInfo* running = nullptr);

#endif
