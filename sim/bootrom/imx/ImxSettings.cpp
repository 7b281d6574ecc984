#include "ImxSettings.h"

namespace imxrom {

using bootrom::ParseHexWord;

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

// Each lambda captures s by reference; returning false rejects the value, and the text it put in
// its second argument becomes the error.
std::vector<bootrom::OptionRow> ImxOptions(ImxSettings& s, bootrom::RomFaults& faults)
{
    return {
        {"line", nullptr, "reached by its UART: a pseudo-terminal", [&s](const std::string&, std::string&) {
             // It only sets a flag: main refuses it together with --hid-bus, and the link and pace
             // rows apply to it alone.
             s.line = true;
             return true;
         }},
        bootrom::LinkOption(s.link, "with --line: also reach the line at PATH (a symbolic link)"),
        bootrom::PaceOption(s.pace, "with --line: carry bytes at RATE bit/s (default 0: at once)"),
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
             // Only the closed mode can be chosen; without --closed, security keeps kOpenPart.
             s.security = kClosedPart;
             return true;
         }},
        {"fuses", "CFG0,CFG1", "the unique-id fuse words READ_REGISTER shows, hex",
         [&s](const std::string& v, std::string& e) {
             // The array's size bounds how many words ParseHexWords may store; any complaint comes
             // back through e.
             return bootrom::ParseHexWords(v, s.fuses.data(), s.fuses.size(), e);
         }},
        {"fingerprint", "W0,W1,W2,W3", "the fingerprint the recovery loader reports, hex",
         [&s](const std::string& v, std::string& e) {
             return bootrom::ParseHexWords(v, s.fingerprint.data(), s.fingerprint.size(), e);
         }},
        {"loader-serial", "HEX", "the recovery loader's USB serial number (default DEADDEAD)",
         [&s](const std::string& v, std::string& e) {
             // Zero parses but is refused, because the serial goes to the loader as --serial; "0"
             // fails and "1A" gives 0x1A.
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
             // Repeatable: each use appends one argument, in order, after the fixed ones Jump
             // builds.
             s.loaderArgs.push_back(v);
             return true;
         }},
        bootrom::RecordOption(s.record, "append an event line per command, data piece, jump and loader start to FILE"),
        bootrom::FaultOption(faults),
    };
}

}  // namespace imxrom
