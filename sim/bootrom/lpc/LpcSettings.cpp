/*
 * Describes the LPC ROM's fault rows and command-line options. Each option row's lambda parses its
 * text into the LpcSettings it captured by reference, so that object must outlive the rows, and on
 * bad input sets the error text and returns false.
 */
#include "LpcSettings.h"

namespace lpcrom {

using bootrom::ParseUnsigned;

std::vector<bootrom::FaultRow> LpcFaultRows()
{
    // The two numbers of each row match how many arguments the ROM reads from the fault: none for
    // the flags, one or two for resend, two or three for refuse.
    return {
        {"silent", 0, 0, "silent", "answer nothing at all (no chip on the line)"},
        {"wrong-sync", 0, 0, "wrong-sync", "answer the host's \"Synchronized\" with ERR instead of OK"},
        {"resend", 1, 2, "resend:N[,COUNT]",
         "answer RESEND to data checksums N to N+COUNT-1 (counted from 1 over the run), right or not"},
        {"refuse", 2, 3, "refuse:CMD,CODE[,NTH]",
         "answer command letter CMD with result CODE (only its NTH use, counted from 1), doing nothing"},
        {"echo-stays-off", 0, 0, "echo-stays-off", "refuse \"A 1\" with PARAM_ERROR: echo cannot be turned back on"},
    };
}

std::vector<bootrom::OptionRow> LpcOptions(LpcSettings& s, bootrom::RomFaults& faults)
{
    return {
        bootrom::LinkOption(s.link, "also reach the line at PATH (a symbolic link to the pseudo-terminal)"),
        bootrom::PaceOption(s.pace, "carry bytes at RATE bit/s, 10 bits a character (default 0: at once)"),
        {"serial-words", "W0,W1,W2,W3", "the device serial number N answers, four hex words",
         [&s](const std::string& v, std::string& e) {
             return bootrom::ParseHexWords(v, s.serialWords.data(), s.serialWords.size(), e);
         }},
        {"part-id", "NUMBER", "the part identification J answers (default 0x26013F37)",
         [&s](const std::string& v, std::string& e) {
             uint64_t value = 0;
             // Any form ParseUnsigned accepts is allowed, up to UINT32_MAX.
             if (!ParseUnsigned(v, UINT32_MAX, value)) {
                 e = "a 32-bit number";
                 return false;
             }
             s.partId = static_cast<uint32_t>(value);
             return true;
         }},
        bootrom::RecordOption(s.record, "append an event line per sync, command, answer and checksum to FILE"),
        {"flash-dump", "FILE", "write the 512 KiB flash to FILE when the chip is started (G) and at exit",
         [&s](const std::string& v, std::string&) {
             // Any path is taken here; a bad one only shows when DumpFlash fails.
             s.flashDump = v;
             return true;
         }},
        {"flash-fill", "BYTE", "what the flash holds before anything is erased (default 0)",
         [&s](const std::string& v, std::string& e) {
             uint64_t value = 0;
             if (!ParseUnsigned(v, 255, value)) {
                 e = "a byte value";
                 return false;
             }
             // ParseUnsigned already refused values above 255, so the cast keeps the value.
             s.flashFill = static_cast<uint8_t>(value);
             return true;
         }},
        bootrom::FaultOption(faults),
    };
}

}  // namespace lpcrom
