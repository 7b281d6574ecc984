/*
 * Builds a ProgramConfig, program-wide keys plus one ModuleConfig per module, from the command
 * line and from "key = value" configuration files. Keys live in two tables, kModuleKeys and
 * kProgramKeys, whose apply functions parse and check one value into the config; the command line,
 * the files and the usage text all look keys up in those tables. Modules from files go straight
 * into config.modules, while command-line modules are gathered apart and appended after all
 * arguments. Only then does CheckModules reject duplicate serials and flash-dump paths and settle
 * modules that sit behind a router.
 */
#include "ModuleConfig.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "StoreSlots.h"
#include "Streaming.h"
#include "SystemEntity.h"

namespace vmodule {

namespace {

// strtoull skips leading blanks and accepts a sign, negating the value, so both are refused up
// front. With the default base 0, "0x1F" is 31, "010" is 8 and "10" is 10; callers pass base 10 or
// 16 to fix the radix. Trailing characters, overflow and values above max all fail.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t& value, int base = 0)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || isspace(static_cast<unsigned char>(text[0])))
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = strtoull(text.c_str(), &end, base);
    if (errno || *end || parsed > max)
        return false;
    value = parsed;
    return true;
}

bool ParseAddress(const std::string& text, uint8_t& address, std::string& error)
{
    uint64_t value = 0;
    // Zero, odd values and anything over 255 fail, which leaves the even values 2..254.
    if (!ParseNumber(text, 255, value) || value == 0 || value % 2) {
        error = "a module address is even, from 2 to 254";
        return false;
    }
    address = static_cast<uint8_t>(value);
    return true;
}

bool ParseSwitch(const std::string& text, bool& on, std::string& error)
{
    if (text == "on" || text == "yes" || text == "1") {
        on = true;
        return true;
    }
    if (text == "off" || text == "no" || text == "0") {
        on = false;
        return true;
    }
    error = "expected on or off";
    return false;
}

// "M.m.p" packs in the current layout; a plain number is taken as packed
// already, which is how tests give legacy-layout versions.
bool ParseVersion(const std::string& text, uint32_t& version, std::string& error)
{
    uint64_t value = 0;
    // Without a dot, the text is a packed number taken as-is, in any base ParseNumber accepts.
    if (text.find('.') == std::string::npos) {
        if (ParseNumber(text, UINT32_MAX, value)) {
            version = static_cast<uint32_t>(value);
            return true;
        }
    } else {
        uint64_t parts[3];
        size_t start = 0;
        int count = 0;
        for (; count < 3; ++count) {
            size_t dot = text.find('.', start);
            if ((count < 2) != (dot != std::string::npos))
                break;
            if (!ParseNumber(text.substr(start, dot - start), 255, parts[count], 10))
                break;
            start = dot + 1;
        }
        if (count == 3) {
            // Each part is decimal and 0..255. "2.16.0" gives 0x2F000000 | 2<<16 | 16<<8 | 0 =
            // 0x2F021000.
            version = 0x2F000000u | static_cast<uint32_t>(parts[0] << 16 | parts[1] << 8 | parts[2]);
            return true;
        }
    }
    error = "a version is MAJOR.MINOR.PATCH (each 0..255) or a packed 32-bit number";
    return false;
}

bool ParseTcp(const std::string& text, ModuleConfig& m, std::string& error)
{
    if (text == "off") {
        m.tcp = false;
        return true;
    }
    // The last colon splits host and port. With no colon the whole text is the port and the host
    // stays as it was, so "8000" keeps the current tcpHost. The host must be a dotted IPv4
    // address, and the port is decimal 0..65535.
    size_t colon = text.rfind(':');
    std::string host = colon == std::string::npos ? m.tcpHost : text.substr(0, colon);
    std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    struct in_addr parsed;
    uint64_t value = 0;
    if (inet_pton(AF_INET, host.c_str(), &parsed) != 1 || !ParseNumber(port, 65535, value, 10)) {
        error = "expected off, PORT or IPV4:PORT (port 0 picks a free one)";
        return false;
    }
    m.tcp = true;
    m.tcpHost = host;
    m.tcpPort = static_cast<uint16_t>(value);
    return true;
}

// "OPT:VALUE": a starting value for one system entity option. Signed options
// take negative values, stored as their two's complement.
bool ParseOptionSetting(const std::string& text, ModuleConfig& m, std::string& error)
{
    size_t colon = text.find(':');
    uint64_t option = 0;
    std::string value = colon == std::string::npos ? "" : text.substr(colon + 1);
    // The sign is stripped before ParseNumber, which refuses signs. "5:-3" gives option 5 and
    // magnitude 3, so signedValue is -3, stored below as 0xFFFFFFFD.
    bool negative = !value.empty() && value[0] == '-';
    uint64_t magnitude = 0;
    if (colon == std::string::npos || !ParseNumber(text.substr(0, colon), 63, option) ||
        !ParseNumber(negative ? value.substr(1) : value, UINT32_MAX, magnitude)) {
        error = "expected OPTION:VALUE, an option 0..63 and a number";
        return false;
    }
    int64_t signedValue = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    // The per-option range is decided by SystemEntity_CheckSetting; when it returns false, its
    // error text is passed up and nothing is stored.
    if (!SystemEntity_CheckSetting(static_cast<uint8_t>(option), signedValue, error))
        return false;
    m.options.emplace_back(static_cast<uint8_t>(option), static_cast<uint32_t>(signedValue));
    return true;
}

// One configuration key: its name, the value placeholder and help shown by Usage, and the function
// that parses a value into a module's config. The function returns false with a reason in its last
// argument.
struct ModuleKey {
    const char* name;
    const char* value;
    const char* help;
    bool (*apply)(ModuleConfig&, const std::string&, std::string&);
};

const ModuleKey kModuleKeys[] = {
    {"serial", "HEX", "serial number, 1 to 8 hex digits, not 0 (40F5849A)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         uint64_t value = 0;
         // The length test limits the text to 8 characters, so "000000001" fails even though its
         // value fits. The value is read in base 16, so "40F5849A" is 0x40F5849A.
         if (v.size() > 8 || !ParseNumber(v, UINT32_MAX, value, 16) || value == 0) {
             e = "a serial number is 1 to 8 hex digits, not 0";
             return false;
         }
         m.serial = static_cast<uint32_t>(value);
         return true;
     }},
    {"model", "N", "model number 0..255 (13)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         uint64_t value = 0;
         if (!ParseNumber(v, 255, value)) {
             e = "a model number is 0..255";
             return false;
         }
         m.model = static_cast<uint8_t>(value);
         return true;
     }},
    {"address", "N", "module address, even, 2..254 (2)",
     [](ModuleConfig& m, const std::string& v, std::string& e) { return ParseAddress(v, m.address, e); }},
    {"router", "N", "router address, even (the module's own)",
     [](ModuleConfig& m, const std::string& v, std::string& e) { return ParseAddress(v, m.router, e); }},
    {"version", "V", "firmware version: M.m.p, or the packed number (2.16.0)",
     [](ModuleConfig& m, const std::string& v, std::string& e) { return ParseVersion(v, m.version, e); }},
    {"build", "N", "firmware build number (1)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         uint64_t value = 0;
         if (!ParseNumber(v, UINT32_MAX, value)) {
             e = "a build number is a 32-bit unsigned number";
             return false;
         }
         m.build = static_cast<uint32_t>(value);
         return true;
     }},
    {"heartbeat", "MS", "heartbeat interval in milliseconds, 0 for none (1000)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         uint64_t value = 0;
         if (!ParseNumber(v, 3600000, value, 10)) {
             e = "a heartbeat interval is 0..3600000 milliseconds";
             return false;
         }
         m.heartbeatMs = static_cast<uint32_t>(value);
         return true;
     }},
    {"tcp", "IPV4:PORT|off", "TCP link service (127.0.0.1:0)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         // linkGiven is set even for "off", so FinishChildren rejects a module behind a router
         // that names tcp or usb at all.
         m.linkGiven = true;
         return ParseTcp(v, m, e);
     }},
    {"usb", "on|off", "attach to the virtual USB bus (off)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         m.linkGiven = true;
         return ParseSwitch(v, m.usb, e);
     }},
    {"discoverable", "on|off", "answer discovery requests when --discovery is on (on)",
     [](ModuleConfig& m, const std::string& v, std::string& e) { return ParseSwitch(v, m.discoverable, e); }},
    {"record", "PATH", "write the traffic record to PATH",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         if (v.empty()) {
             e = "a record path is needed";
             return false;
         }
         m.record = v;
         return true;
     }},
    {"fault", "NAME[:ARGS]", "switch a fault on (see the list below)",
     [](ModuleConfig& m, const std::string& v, std::string& e) { return m.faults.Add(v, e); }},
    {"parent", "HEX", "sit on the I2C bus of the module with this serial, at the\n"
     "                        module address; reached only through its links (none)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         uint64_t value = 0;
         if (v.size() > 8 || !ParseNumber(v, UINT32_MAX, value, 16) || value == 0) {
             e = "a parent is the serial number of another module, 1 to 8 hex digits";
             return false;
         }
         m.parent = static_cast<uint32_t>(value);
         return true;
     }},
    {"option", "OPT:VALUE", "starting value of a system entity option; repeatable",
     [](ModuleConfig& m, const std::string& v, std::string& e) { return ParseOptionSetting(v, m, e); }},
    {"name", "TEXT", "the module's name, system option 32 (empty)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         // The limit is checked before anything is stored, so a rejected name leaves the earlier
         // one in place.
         if (v.size() > kMaxByteValue) {
             e = "a name has at most " + std::to_string(kMaxByteValue) + " bytes";
             return false;
         }
         m.name = v;
         return true;
     }},
    {"load", "restart|answer", "LOAD restarts into the loader, dropping the links, or\n"
     "                        is answered in place (restart)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         if (v != "restart" && v != "answer") {
             e = "expected restart or answer";
             return false;
         }
         m.loadRestarts = v == "restart";
         return true;
     }},
    {"restart-delay", "MS", "how long a module restarting into its loader or new\n"
     "                        firmware is away, 0..60000 ms (500)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         uint64_t value = 0;
         if (!ParseNumber(v, 60000, value, 10)) {
             e = "a restart delay is 0..60000 milliseconds";
             return false;
         }
         m.restartDelayMs = static_cast<uint32_t>(value);
         return true;
     }},
    {"block-size", "N", "payload bytes the loader grants between two WRITEs,\n"
     "                        0..65535 (256)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         uint64_t value = 0;
         if (!ParseNumber(v, 65535, value)) {
             e = "a block size is 0..65535";
             return false;
         }
         m.blockSize = static_cast<uint16_t>(value);
         return true;
     }},
    {"loader-base", "N", "the load base address the upgrade INIT reports (0x20000000)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         uint64_t value = 0;
         if (!ParseNumber(v, UINT32_MAX, value)) {
             e = "a load base address is a 32-bit number";
             return false;
         }
         m.loaderBase = static_cast<uint32_t>(value);
         return true;
     }},
    {"next-version", "V", "version the firmware written by the loader reports\n"
     "                        (the version before)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         uint32_t version = 0;
         if (!ParseVersion(v, version, e))
             return false;
         m.nextVersion = version;
         return true;
     }},
    {"next-build", "N", "build number the firmware written by the loader reports\n"
     "                        (the build before)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         uint64_t value = 0;
         if (!ParseNumber(v, UINT32_MAX, value)) {
             e = "a build number is a 32-bit unsigned number";
             return false;
         }
         m.nextBuild = static_cast<uint32_t>(value);
         return true;
     }},
    {"flash-dump", "PATH", "write the simulated flash (and the loader received) to\n"
     "                        PATH on REBOOT and when stopped",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         if (v.empty()) {
             e = "a dump path is needed";
             return false;
         }
         m.flashDump = v;
         return true;
     }},
    {"stream", "KIND:CMD,OPT,INDEX[,PERIOD[,SAMPLES[,SIZE]]]",
     "a value the module can stream; repeatable. KIND: byte, short,\n"
     "                        int, sub-byte, sub-short, sub-int (SIZE subindexes, 2) or\n"
     "                        bytes (a SIZE-byte string, 50); PERIOD ms between samples\n"
     "                        (10, 0: as fast as the link takes them); SAMPLES per\n"
     "                        subscription (0: no end)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         StreamSourceConfig source;
         if (!Streaming_ParseSource(v, source, e))
             return false;
         m.streams.push_back(source);
         return true;
     }},
    {"store", "STORE:SLOTS,CAPACITY", "a store of SLOTS slots of CAPACITY bytes; repeatable\n"
     "                        (none given: store 0 with 4 slots of 4096 bytes)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         StoreConfig store;
         if (!StoreSlots_ParseStore(v, store, e))
             return false;
         // Store numbers must be unique within one module; a second "store = 0:..." in the same
         // module fails.
         for (const auto& known : m.stores)
             if (known.store == store.store) {
                 e = "store " + std::to_string(store.store) + " is given twice";
                 return false;
             }
         m.stores.push_back(store);
         return true;
     }},
    {"option31", "byte|bytes", "system option 31 as the power behavior byte or as the\n"
     "                        power behavior config byte string (byte)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         if (v != "byte" && v != "bytes") {
             e = "expected byte or bytes";
             return false;
         }
         m.option31Bytes = v == "bytes";
         return true;
     }},
    {"recovery-loader", "W0,W1,W2,W3", "a recovery loader a boot ROM started: in its loader from\n"
     "                        the start, reports these hex words in option 39, ends\n"
     "                        the program on reset (not a recovery loader)",
     [](ModuleConfig& m, const std::string& v, std::string& e) {
         std::array<uint32_t, 4> words{};
         size_t start = 0;
         // Exactly four words are needed. The check fails if a comma is missing before any of the
         // first three words ("1,2,3" fails at the third word) or if one follows the fourth
         // ("1,2,3,4,5" fails at the fourth). Each word is 1 to 8 hex digits.
         for (size_t i = 0; i < words.size(); ++i) {
             size_t comma = v.find(',', start);
             std::string word = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
             uint64_t value = 0;
             if (word.empty() || word.size() > 8 || !ParseNumber(word, UINT32_MAX, value, 16) ||
                 (i + 1 < words.size()) == (comma == std::string::npos)) {
                 e = "four hexadecimal words separated by commas";
                 return false;
             }
             words[i] = static_cast<uint32_t>(value);
             start = comma + 1;
         }
         m.recoveryLoader = words;
         return true;
     }},
};

// The same shape as ModuleKey, but the value goes into the program-wide config.
struct ProgramKey {
    const char* name;
    const char* value;
    const char* help;
    bool (*apply)(ProgramConfig&, const std::string&, std::string&);
};

const ProgramKey kProgramKeys[] = {
    {"discovery", "IPV4",
     "answer TCP/IP discovery requests on the interface with this address\n"
     "                        (off unless given; run it only inside a private network namespace)",
     [](ProgramConfig& p, const std::string& v, std::string& e) {
         struct in_addr parsed;
         if (inet_pton(AF_INET, v.c_str(), &parsed) != 1) {
             e = "expected the IPv4 address of an interface";
             return false;
         }
         p.discoveryInterface = v;
         return true;
     }},
    {"usb-bus", "DIR", "the virtual USB bus to attach to (default: $QUORVEL_USBBUS_DIR)",
     [](ProgramConfig& p, const std::string& v, std::string& e) {
         if (v.empty()) {
             e = "a path is needed";
             return false;
         }
         p.usbBus = v;
         return true;
     }},
};

const ModuleKey* FindModuleKey(const std::string& name)
{
    for (const auto& key : kModuleKeys)
        if (name == key.name)
            return &key;
    return nullptr;
}

const ProgramKey* FindProgramKey(const std::string& name)
{
    for (const auto& key : kProgramKeys)
        if (name == key.name)
            return &key;
    return nullptr;
}

// The key column is 19 wide after "  --", so help starts at column 24, matching the 24-space
// indent inside multi-line help texts. "tcp IPV4:PORT|off" (17 characters) fits on one line.
// "recovery-loader W0,W1,W2,W3" (27) is longer, so its help goes on the next line.
std::string UsageLine(const char* name, const char* value, const char* help)
{
    std::string option = std::string(name) + " " + value;
    // A long form gets a line of its own; the help goes below it.
    if (option.size() > 19)
        return "  --" + option + "\n                        " + help + "\n";
    char line[512];
    snprintf(line, sizeof line, "  --%-19s %s\n", option.c_str(), help);
    return line;
}

// Eight upper-case hex digits with zero padding: 0x1F prints as "0000001F".
std::string SerialText(uint32_t serial)
{
    char text[16];
    snprintf(text, sizeof text, "%08X", static_cast<unsigned>(serial));
    return text;
}

// Carriage returns are stripped too, so files with CRLF line ends parse the same. A line of only
// blanks becomes empty.
std::string Trim(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool ModuleError(const ModuleConfig& m, const std::string& what, std::string& error)
{
    error = "module " + SerialText(m.serial) + ": " + what;
    return false;
}

// Modules behind a router: the parent must be a module reached directly, the
// I2C address free on its bus; they have no link of their own, and share the
// router's address setting and record unless they name their own.
bool FinishChildren(ProgramConfig& config, std::string& error)
{
    // The serials are already unique here, since CheckModules checks them first, so each serial
    // maps to one module. The pointers stay valid because the loop below adds no modules.
    std::map<uint32_t, const ModuleConfig*> bySerial;
    for (const auto& m : config.modules)
        bySerial[m.serial] = &m;
    std::map<std::pair<uint32_t, uint8_t>, uint32_t> taken;  // (parent, address) -> serial
    for (auto& m : config.modules) {
        if (!m.parent)
            continue;
        auto found = bySerial.find(m.parent);
        // A module naming its own serial as parent is refused, like one naming an unknown serial.
        if (found == bySerial.end() || found->second == &m)
            return ModuleError(m, "parent " + SerialText(m.parent) + " is not one of the modules", error);
        const ModuleConfig& parent = *found->second;
        // Only one level is allowed: a parent that is itself behind a router is refused.
        if (parent.parent)
            return ModuleError(m, "parent " + SerialText(m.parent) + " is itself behind a router", error);
        if (m.linkGiven)
            return ModuleError(m, "a module behind a router has no tcp or usb link of its own", error);
        if (m.address == parent.address)
            return ModuleError(m, "I2C address " + std::to_string(m.address) + " is the router's own", error);
        // Keyed by (parent serial, I2C address), so two children of one parent cannot share an
        // address, while children of different parents can.
        auto [slot, added] = taken.emplace(std::make_pair(m.parent, m.address), m.serial);
        if (!added)
            return ModuleError(m, "I2C address " + std::to_string(m.address) + " of " + SerialText(m.parent) +
                                      " is taken by " + SerialText(slot->second), error);
        // A child has no link of its own. A router address of 0 means none was given, and it then
        // takes the parent's address; an empty record path takes the parent's.
        m.tcp = false;
        m.usb = false;
        if (!m.router)
            m.router = parent.address;
        if (m.record.empty())
            m.record = parent.record;
    }
    return true;
}

// Duplicate serials are checked before FinishChildren, whose serial map would otherwise keep only
// one module per serial. Flash-dump paths must differ between modules, but any number of modules
// may leave them empty.
bool CheckModules(ProgramConfig& config, std::string& error)
{
    std::set<uint32_t> serials;
    std::set<std::string> dumps;
    for (const auto& m : config.modules) {
        if (!serials.insert(m.serial).second) {
            error = "serial number " + SerialText(m.serial) + " is given to two modules";
            return false;
        }
        if (!m.flashDump.empty() && !dumps.insert(m.flashDump).second)
            return ModuleError(m, "flash-dump " + m.flashDump + " is given to another module too", error);
    }
    return FinishChildren(config, error);
}

}  // namespace

bool ParseConfigFile(const std::string& path, ProgramConfig& config, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::string line;
    bool inModule = false;
    // Lines are numbered from 1 for the error prefix "path:N: ". Comments and blank lines are
    // counted but skipped.
    for (int number = 1; std::getline(in, line); ++number) {
        std::string where = path + ":" + std::to_string(number) + ": ";
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        // Keys before the first "[module]" are program keys. Each section appends a new module, so
        // several files, or one file given twice, add modules rather than replace them.
        if (line == "[module]") {
            config.modules.emplace_back();
            inModule = true;
            continue;
        }
        // The split is at the first '=', so a value may itself contain '='. An empty value reaches
        // the key's apply function, which decides whether to accept it.
        size_t equals = line.find('=');
        if (equals == std::string::npos) {
            error = where + "expected \"key = value\" or \"[module]\"";
            return false;
        }
        std::string key = Trim(line.substr(0, equals));
        std::string value = Trim(line.substr(equals + 1));
        std::string why;
        if (inModule) {
            const ModuleKey* k = FindModuleKey(key);
            if (!k) {
                error = where + "unknown module key " + key;
                return false;
            }
            if (!k->apply(config.modules.back(), value, why)) {
                error = where + key + ": " + why;
                return false;
            }
        } else {
            const ProgramKey* k = FindProgramKey(key);
            if (!k) {
                // A module key outside any section gets a hint to move it into a [module] section,
                // rather than the plain unknown-key error.
                error = where + (FindModuleKey(key) ? key + " belongs in a [module] section" : "unknown key " + key);
                return false;
            }
            if (!k->apply(config, value, why)) {
                error = where + key + ": " + why;
                return false;
            }
        }
    }
    // getline ends both at end of file and on a read error; bad() tells the error apart.
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

bool ParseCommandLine(int argc, char** argv, ProgramConfig& config, bool& help, std::string& error)
{
    // On --help or -h, the function returns at once with help set. Later arguments are ignored,
    // and CheckModules is not run.
    help = false;
    std::vector<ModuleConfig> fromArgs;
    bool startNew = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            help = true;
            return true;
        }
        if (arg.rfind("--", 0) != 0) {
            error = "unexpected argument " + arg;
            return false;
        }
        // A value comes either after '=' in the same argument or from the next argument. A bare
        // --module starts a module; "--module=X" has a value and fails as an unknown option.
        std::string key = arg.substr(2), value;
        bool hasValue = false;
        size_t equals = key.find('=');
        if (equals != std::string::npos) {
            value = key.substr(equals + 1);
            key.resize(equals);
            hasValue = true;
        }
        if (key == "module" && !hasValue) {
            fromArgs.emplace_back();
            startNew = false;
            continue;
        }
        const ModuleKey* moduleKey = FindModuleKey(key);
        const ProgramKey* programKey = FindProgramKey(key);
        if (!moduleKey && !programKey && key != "config") {
            error = "unknown option --" + key;
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                error = "--" + key + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like, so "--serial --model" gives
            // serial the value "--model", which its parser then rejects.
            value = argv[++i];
        }
        std::string why;
        // A config file's modules go into config.modules directly, wherever --config appears.
        // Command-line modules go to fromArgs, so they always follow the file's.
        if (key == "config") {
            if (!ParseConfigFile(value, config, error))
                return false;
            continue;
        }
        if (programKey) {
            if (!programKey->apply(config, value, why)) {
                error = "--" + key + ": " + why;
                return false;
            }
            continue;
        }
        // Module keys given before any --module start the first command-line module, and later
        // keys go to the module most recently started.
        if (startNew) {
            fromArgs.emplace_back();
            startNew = false;
        }
        if (!moduleKey->apply(fromArgs.back(), value, why)) {
            error = "--" + key + ": " + why;
            return false;
        }
    }
    for (auto& m : fromArgs)
        config.modules.push_back(std::move(m));
    // With no modules at all, one module with default settings is served.
    if (config.modules.empty())
        config.modules.emplace_back();
    return CheckModules(config, error);
}

std::string Usage()
{
    std::string text =
        "usage: quorvel-vmodule [--config FILE] [PROGRAM OPTIONS] [MODULE OPTIONS] [--module MODULE OPTIONS]...\n"
        "Serves virtual modules over TCP (and the virtual USB bus) until SIGTERM or SIGINT.\n"
        "When ready it prints one line per module, \"module SERIAL [tcp IPV4:PORT] [usb]\"\n"
        "(\"module SERIAL behind PARENT i2c XX\" for a module behind a router), then \"ready\".\n"
        "A configuration file holds program keys, then one [module] section per module\n"
        "with \"key = value\" lines; the command line's modules follow the file's.\n\n"
        "Program options:\n" + UsageLine("config", "FILE", "read modules and program keys from FILE");
    for (const auto& key : kProgramKeys)
        text += UsageLine(key.name, key.value, key.help);
    text += "\nModule options (--module begins the next module):\n";
    for (const auto& key : kModuleKeys)
        text += UsageLine(key.name, key.value, key.help);
    text += "\nFaults:\n";
    // The fault column is 21 wide after two spaces, so fault help also starts at column 24.
    for (const FaultSpec* spec = FaultTable(); spec->name; ++spec)
    {
        char line[512];
        // A long form gets a line of its own; the help goes below it.
        snprintf(line, sizeof line, strlen(spec->form) > 21 ? "  %s\n                        %s\n" : "  %-21s %s\n",
                 spec->form, spec->help);
        text += line;
    }
    return text;
}

}  // namespace vmodule
