#include "ImxSettings.h"

namespace imxrom {

using bootrom::ParseHexWord;
using bootrom::ParseUnsigned;
using bootrom::SplitCommas;

namespace {

template <size_t N>
bool HexWords(const std::string& text, std::array<uint32_t, N>& words, std::string& error)
{
    std::vector<std::string> fields = SplitCommas(text);
    bool ok = fields.size() == N;
    for (size_t i = 0; ok && i < N; ++i)
        ok = ParseHexWord(fields[i], words[i]);
    if (!ok)
        error = std::to_string(N) + " hexadecimal words separated by commas";
    return ok;
}

}  // namespace

std::vector<bootrom::FaultRow> ImxFaultRows()
{
    return {
        {"silent", 0, 0, "silent", "answer nothing at all"},
        {"wrong-completion", 0, 1, "wrong-completion[:HEX]",
         "end WRITE_FILE with HEX (default 12345678) instead of 88888888"},
        {"talk-during-data", 0, 1, "talk-during-data[:N]",
         "send the security mode after the N-th piece of WRITE_FILE data (default 1), before the data is all in"},
    };
}

std::vector<bootrom::OptionRow> ImxOptions(ImxSettings& s, bootrom::RomFaults& faults)
{
    return {
        {"line", nullptr, "reached by its UART: a pseudo-terminal", [&s](const std::string&, std::string&) {
             s.line = true;
             return true;
         }},
        {"link", "PATH", "with --line: also reach the line at PATH (a symbolic link)",
         [&s](const std::string& v, std::string&) {
             s.link = v;
             return true;
         }},
        {"pace", "RATE", "with --line: carry bytes at RATE bit/s (default 0: at once)",
         [&s](const std::string& v, std::string& e) {
             uint64_t value = 0;
             if (!ParseUnsigned(v, 4000000, value)) {
                 e = "a rate in bit/s, up to 4000000";
                 return false;
             }
             s.pace = static_cast<uint32_t>(value);
             return true;
         }},
        {"hid-bus", "DIR", "reached by USB HID (1FC9:0130) on the virtual HID bus DIR",
         [&s](const std::string& v, std::string&) {
             s.hidBus = v;
             return true;
         }},
        {"hid-name", "NAME", "its device name on the HID bus (default imx-rom)",
         [&s](const std::string& v, std::string&) {
             s.hidName = v;
             return true;
         }},
        {"closed", nullptr, "a closed part: security mode 12343412 (default: open, 56787856)",
         [&s](const std::string&, std::string&) {
             s.security = kClosedPart;
             return true;
         }},
        {"fuses", "CFG0,CFG1", "the unique-id fuse words READ_REGISTER shows, hex",
         [&s](const std::string& v, std::string& e) { return HexWords(v, s.fuses, e); }},
        {"fingerprint", "W0,W1,W2,W3", "the fingerprint the recovery loader reports, hex",
         [&s](const std::string& v, std::string& e) { return HexWords(v, s.fingerprint, e); }},
        {"loader-serial", "HEX", "the recovery loader's USB serial number (default DEADDEAD)",
         [&s](const std::string& v, std::string& e) {
             if (!ParseHexWord(v, s.loaderSerial) || s.loaderSerial == 0) {
                 e = "1 to 8 hexadecimal digits, not 0";
                 return false;
             }
             return true;
         }},
        {"usb-bus", "DIR", "the virtual USB bus the loader appears on (default $QUORVEL_USBBUS_DIR)",
         [&s](const std::string& v, std::string&) {
             s.usbBus = v;
             return true;
         }},
        {"loader-program", "PATH", "the virtual module program that plays the loader",
         [&s](const std::string& v, std::string&) {
             s.loaderProgram = v;
             return true;
         }},
        {"loader-arg", "ARG", "one more argument for the loader's program (--record, --flash-dump...)",
         [&s](const std::string& v, std::string&) {
             s.loaderArgs.push_back(v);
             return true;
         }},
        {"record", "FILE", "append an event line per command, data piece, jump and loader start to FILE",
         [&s](const std::string& v, std::string&) {
             s.record = v;
             return true;
         }},
        {"fault", "NAME[:ARGS]", "misbehave on purpose (see below); repeatable",
         [&faults](const std::string& v, std::string& e) { return faults.Add(v, e); }},
    };
}

}  // namespace imxrom
