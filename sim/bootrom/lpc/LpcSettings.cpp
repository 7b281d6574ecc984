#include "LpcSettings.h"

namespace lpcrom {

using bootrom::ParseHexWord;
using bootrom::ParseUnsigned;
using bootrom::SplitCommas;

std::vector<bootrom::FaultRow> LpcFaultRows()
{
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
        {"link", "PATH", "also reach the line at PATH (a symbolic link to the pseudo-terminal)",
         [&s](const std::string& v, std::string&) {
             s.link = v;
             return true;
         }},
        {"pace", "RATE", "carry bytes at RATE bit/s, 10 bits a character (default 0: at once)",
         [&s](const std::string& v, std::string& e) {
             uint64_t value = 0;
             if (!ParseUnsigned(v, 4000000, value)) {
                 e = "a rate in bit/s, up to 4000000";
                 return false;
             }
             s.pace = static_cast<uint32_t>(value);
             return true;
         }},
        {"serial-words", "W0,W1,W2,W3", "the device serial number N answers, four hex words",
         [&s](const std::string& v, std::string& e) {
             std::vector<std::string> words = SplitCommas(v);
             for (size_t i = 0; words.size() == 4 && i < 4; ++i)
                 if (!ParseHexWord(words[i], s.serialWords[i]))
                     words.clear();
             if (words.size() != 4)
                 e = "four hexadecimal words separated by commas";
             return words.size() == 4;
         }},
        {"part-id", "NUMBER", "the part identification J answers (default 0x26013F37)",
         [&s](const std::string& v, std::string& e) {
             uint64_t value = 0;
             if (!ParseUnsigned(v, UINT32_MAX, value)) {
                 e = "a 32-bit number";
                 return false;
             }
             s.partId = static_cast<uint32_t>(value);
             return true;
         }},
        {"record", "FILE", "append an event line per sync, command, answer and checksum to FILE",
         [&s](const std::string& v, std::string&) {
             s.record = v;
             return true;
         }},
        {"flash-dump", "FILE", "write the 512 KiB flash to FILE when the chip is started (G) and at exit",
         [&s](const std::string& v, std::string&) {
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
             s.flashFill = static_cast<uint8_t>(value);
             return true;
         }},
        {"fault", "NAME[:ARGS]", "misbehave on purpose (see below); repeatable",
         [&faults](const std::string& v, std::string& e) { return faults.Add(v, e); }},
    };
}

}  // namespace lpcrom
