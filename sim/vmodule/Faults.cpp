/*
 * Turns fault switches given as text, "NAME" or "NAME:ARG,ARG", into FaultSwitch records checked
 * against the kFaults table, and answers lookups of switched-on faults by name and leading
 * arguments. Add parses the numbers, finds the table entry, checks the argument count and then the
 * entry's own range check, and keeps the switch only if all of these pass. Find and FindAll hand
 * out pointers into the kept list. FaultTable exposes the same table, which the usage text walks
 * up to the entry whose name is null.
 */
#include "Faults.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "aPacket.h"

namespace vmodule {

namespace {

// Options have six bits; command bytes, error codes and lengths are bytes of a frame.
const char* OptionAndCode(const std::vector<uint32_t>& args)
{
    return args[0] > 63 || args[1] > 255 ? "OPT is 0..63, ERR 0..255" : nullptr;
}

// Each check runs only after Add has checked the argument count, so the required arguments are
// always present and only optional ones need a size test. A null result accepts the values;
// otherwise the text is appended to the error.
const char* CommandAndLength(const std::vector<uint32_t>& args)
{
    if (args[0] > 255 || args[1] > aPACKET_MAX_DATA)
        return "CMD is 0..255, LEN 0..28";
    return args.size() > 2 && args[2] > 255 ? "SUB is 0..255" : nullptr;
}

const char* CommandAndSub(const std::vector<uint32_t>& args)
{
    return args[0] > 255 || (args.size() > 1 && args[1] > 255) ? "CMD and SUB are 0..255" : nullptr;
}

const char* CommandAndDelay(const std::vector<uint32_t>& args)
{
    return args[0] > 255 || args[1] > 60000 ? "CMD is 0..255, MS 0..60000" : nullptr;
}

const char* Option(const std::vector<uint32_t>& args)
{
    return args[0] > 63 ? "an option is 0..63" : nullptr;
}

// Requests are numbered from 1.
const char* FirstAndCount(const std::vector<uint32_t>& args)
{
    // A given COUNT is checked too: drop-data:3,0 is rejected, while drop-data:3 passes because
    // COUNT is absent.
    return args[0] == 0 || (args.size() > 1 && args[1] == 0) ? "FIRST and COUNT are 1 or more" : nullptr;
}

const char* Ordinal(const std::vector<uint32_t>& args)
{
    return args[0] == 0 ? "N is 1 or more" : nullptr;
}

// Noise comes as one burst on the link: at most one frame's worth of frames.
const char* NoiseArgs(const std::vector<uint32_t>& args)
{
    if (args[0] == 0)
        return "N is 1 or more";
    // BYTES is optional; when given, both 0 and anything over 4096 fail, so noise-at-data:2,5000
    // is rejected.
    return args.size() > 1 && (args[1] == 0 || args[1] > 4096) ? "BYTES is 1..4096" : nullptr;
}

const char* AttemptsAndBlock(const std::vector<uint32_t>& args)
{
    // Only K is checked; BLOCK, when given, may be any 32-bit value, and 0 is accepted.
    return args[0] == 0 ? "K is 1 or more (BLOCK 0 means every block)" : nullptr;
}

// Each row gives the name, the argument count, the form shown in errors and usage, the help text,
// an optional range check, and a trailing 1 where the last argument may be left out. The final
// row's null name ends every walk over the table.
const FaultSpec kFaults[] = {
    {"no-address-reply", 0, "no-address-reply", "leave the address query 0xAD unanswered"},
    // SUB, where given, narrows a reply fault to requests whose byte 1 is SUB.
    {"drop-reply", 2, "drop-reply:CMD[,SUB]", "answer no request whose command byte is CMD (and byte 1 SUB)",
     CommandAndSub, 1},
    {"drop-link", 1, "drop-link:N", "close the link when its N-th frame arrives (unanswered)"},
    {"stray-byte", 0, "stray-byte", "send one odd byte (0x03) before the first frame on each link"},
    {"refuse-option", 2, "refuse-option:OPT,ERR", "answer system option OPT, get or set, with error ERR", OptionAndCode},
    {"drop-option", 1, "drop-option:OPT", "leave system option OPT, get or set, unanswered", Option},
    {"late-reply", 2, "late-reply:CMD,MS", "send answers to command CMD MS milliseconds late", CommandAndDelay},
    {"wrong-length", 3, "wrong-length:CMD,LEN[,SUB]",
     "answers to command CMD (and byte 1 SUB) carry LEN data bytes (cut, or\n"
     "                        padded with zeros)", CommandAndLength, 1},
    // The upgrade faults act on the loader taking firmware blocks; requests are
    // numbered from 1 from the loader's start, COUNT is 1 unless given.
    {"drop-data", 2, "drop-data:FIRST[,COUNT]",
     "the loader leaves DATA requests FIRST to FIRST+COUNT-1 unanswered",
     FirstAndCount, 1},
    {"wrong-count", 2, "wrong-count:FIRST[,COUNT]",
     "the loader answers DATA requests FIRST to FIRST+COUNT-1 with a count\n"
     "                        one lower than they carried, taking nothing", FirstAndCount, 1},
    {"wrong-sum", 2, "wrong-sum:K[,BLOCK]",
     "the loader's SUM answers are one too high on the first K attempts\n"
     "                        (PREPAREs) of each firmware block, or of block BLOCK only", AttemptsAndBlock, 1},
    {"fail-prepare", 2, "fail-prepare:FIRST[,COUNT]",
     "the loader answers PREPARE requests FIRST to FIRST+COUNT-1 with status 1", FirstAndCount, 1},
    {"fail-write", 2, "fail-write:FIRST[,COUNT]",
     "the loader answers WRITE requests FIRST to FIRST+COUNT-1 with status 1,\n"
     "                        writing nothing", FirstAndCount, 1},
    {"noise-at-data", 2, "noise-at-data:N[,BYTES]",
     "before answering the loader's N-th DATA request, send BYTES bytes of\n"
     "                        noise (default 16) on its link", NoiseArgs, 1},
    {"drop-link-at-data", 1, "drop-link-at-data:N",
     "the loader closes the link its N-th DATA request came on, unanswered", Ordinal},
    {"reboot-keeps-link", 0, "reboot-keeps-link",
     "the loader ignores REBOOT: it keeps running, its links stay open"},
    {"slot-wrong-sum", 1, "slot-wrong-sum:N",
     "the N-th chunk written into a store slot after each open answers a sum\n"
     "                        one too high", Ordinal},
    {nullptr, 0, nullptr, nullptr},
};

// Reads one argument with base 0: "0x94" gives 148, "010" gives 8 (octal), "12" gives 12.
bool ParseArg(const std::string& text, uint32_t& value)
{
    // strtoull would accept a sign and negate the result, so "-1" would become a huge value; an
    // empty text would parse as 0. Both cases are turned away here.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = strtoull(text.c_str(), &end, 0);
    // A non-null *end means characters trail the number ("12x"). errno catches values past
    // unsigned long long. The explicit bound keeps the value within 32 bits.
    if (errno || *end || parsed > UINT32_MAX)
        return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}

}  // namespace

const FaultSpec* FaultTable()
{
    return kFaults;
}

bool FaultSet::Add(const std::string& text, std::string& error)
{
    FaultSwitch parsed;
    // Without a colon the whole text is the name and args stays empty; "drop-reply" then fails the
    // count check below.
    size_t colon = text.find(':');
    parsed.name = text.substr(0, colon);
    if (colon != std::string::npos) {
        std::string rest = text.substr(colon + 1);
        size_t start = 0;
        for (;;) {
            size_t comma = rest.find(',', start);
            uint32_t value = 0;
            // Each comma-separated piece must be a number: "wrong-length:0x94,3" gives {148, 3}.
            // An empty piece, as in "drop-data:3," or "drop-reply:", fails here. When no comma
            // remains, comma - start overflows, and substr simply takes the rest.
            if (!ParseArg(rest.substr(start, comma - start), value)) {
                error = text + ": arguments must be numbers";
                return false;
            }
            parsed.args.push_back(value);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    // The arguments are parsed before the name is looked up, so "bogus:x" reports bad numbers
    // rather than an unknown fault.
    for (const FaultSpec* spec = kFaults; spec->name; ++spec) {
        if (parsed.name != spec->name)
            continue;
        int given = static_cast<int>(parsed.args.size());
        // The count must lie between argCount - optional and argCount. For wrong-length (3,
        // optional 1), 2 or 3 arguments pass, while 1 or 4 fail with the expected form.
        if (given > spec->argCount || given < spec->argCount - spec->optional) {
            error = text + ": expected " + spec->form;
            return false;
        }
        if (const char* why = spec->check ? spec->check(parsed.args) : nullptr) {
            error = text + ": " + why;
            return false;
        }
        // Duplicates are not rejected; a repeated switch is stored again, and Find returns the
        // earliest match.
        switches_.push_back(parsed);
        return true;
    }
    error = "unknown fault " + parsed.name;
    return false;
}

// The given args act as a prefix of the switch's own. Find("drop-reply", {0x94}) matches a switch
// "drop-reply:0x94,5" as well as "drop-reply:0x94". A call with no args matches the first switch
// of that name. A switch with fewer args than asked never matches.
const FaultSwitch* FaultSet::Find(const std::string& name, std::vector<uint32_t> args) const
{
    for (const auto& s : switches_) {
        if (s.name != name || s.args.size() < args.size())
            continue;
        if (std::equal(args.begin(), args.end(), s.args.begin()))
            return &s;
    }
    return nullptr;
}

// The returned pointers point into switches_, so they stay valid only until the next Add grows the
// vector.
std::vector<const FaultSwitch*> FaultSet::FindAll(const std::string& name) const
{
    std::vector<const FaultSwitch*> found;
    if (switches_.empty())
        return found;
    for (const auto& s : switches_)
        if (s.name == name)
            found.push_back(&s);
    return found;
}

}  // namespace vmodule
