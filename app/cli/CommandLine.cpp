/*
 * Turns the argument words into a Parameters record. _get_params resets the record and fills its
 * defaults. It then takes each word that starts with '-', splits off an inline '=value' and
 * resolves the name against g_rgOptions through match_option. Next it fetches the argument the row
 * asks for and hands the row to command_option or parameter_option by its kind. Those two switch
 * on the option's second character and set fields or command bits; digit arguments go through
 * digits_value by way of _get_hex_arg and _get_int_arg. Errors are reported through the display
 * and set the result to 1, but parsing goes on to the last word unless a help option ends it
 * early.
 */
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "Parameters.h"
#include "aDirectory.h"
#include "path.h"

const char* const QUORVEL_APP_NAME = "Quorvel";

// Searched in order and ended by the row whose kind is -1, which match_option depends on. An
// ARG_SEPARATE row takes the next word or an '=' value. command_option and parameter_option tell
// rows apart by the second character of their text alone.
const OptionRow g_rgOptions[] = {
    {OPT_COMMAND, "-B", ARG_NONE},
    {OPT_COMMAND, "-D", ARG_NONE},
    {OPT_COMMAND, "-G", ARG_NONE},
    {OPT_COMMAND, "-I", ARG_NONE},
    {OPT_COMMAND, "-U", ARG_NONE},
    {OPT_COMMAND, "-OVERRIDE", ARG_NONE},
    {OPT_COMMAND, "-N", ARG_NONE},
    {OPT_COMMAND, "-Y", ARG_NONE},
    {OPT_COMMAND, "-C", ARG_NONE},
    {OPT_HELP, "-h", ARG_NONE},
    {OPT_HELP, "-H", ARG_NONE},
    {OPT_PARAMETER, "-n", ARG_NONE},
    {OPT_PARAMETER, "-X", ARG_SEPARATE},
    {OPT_PARAMETER, "-Z", ARG_SEPARATE},
    {OPT_PARAMETER, "-i", ARG_SEPARATE},
    {OPT_PARAMETER, "-b", ARG_SEPARATE},
    {OPT_PARAMETER, "-d", ARG_SEPARATE},
    {OPT_PARAMETER, "-t", ARG_SEPARATE},
    {OPT_PARAMETER, "-f", ARG_SEPARATE},
    {OPT_PARAMETER, "-r", ARG_SEPARATE},
    {OPT_PARAMETER, "-s", ARG_SEPARATE},
    {OPT_PARAMETER, "-o", ARG_SEPARATE},
    {OPT_PARAMETER, "-e", ARG_SEPARATE},
    {OPT_PARAMETER, "-l", ARG_SEPARATE},
    {OPT_PARAMETER, "-k", ARG_SEPARATE},
    {OPT_PARAMETER, "-u", ARG_SEPARATE},
    {OPT_HELP, "--help", ARG_NONE},
    {-1, nullptr, ARG_NONE},
};

namespace {

// Printf format that takes the option text and the characters left over after the parsed part.
const char* const INVALID_FORMAT = "Invalid format for \"%s\" parameter, unprocessed characters [%s]";

// Only the long options may be shortened; a single letter must be typed whole.
bool abbreviable(const OptionRow& row)
{
    // True for text longer than two characters, such as "-OVERRIDE" or "--help". A two-character
    // option such as "-d" can therefore never be reached by a prefix.
    return strlen(row.text) > 2;
}

// Exact match first, else the one long option the word is a prefix of.
const OptionRow* match_option(const std::string& name)
{
    for (const OptionRow* row = g_rgOptions; row->kind != -1; ++row)
        if (name == row->text)
            return row;
    const OptionRow* found = nullptr;
    // Prefix pass: a single letter typed in full was already caught by the exact pass, so here
    // "--h" finds only "--help" and "-OV" only "-OVERRIDE". strncmp is case-sensitive, so "-O"
    // reaches "-OVERRIDE" and not "-o".
    for (const OptionRow* row = g_rgOptions; row->kind != -1; ++row) {
        if (strncmp(row->text, name.c_str(), name.size()) != 0)
            continue;
        // A bare "-" is a prefix of the first row, "-B", which is not abbreviable, so it is
        // rejected. A second long match also yields no row.
        if (found || !abbreviable(*row))
            return nullptr;  // ambiguous, or only a prefix of a single letter
        found = row;
    }
    return found;
}

// Reads the text as digits of the given base drawn from alphabet. Any character outside the
// alphabet makes it return 0 at once without setting *end; on success *end points at the closing
// null. Example: "1F" in base 16 gives 1*16 + 15 = 31, and an empty text gives 0 with *end at its
// start.
uint32_t digits_value(const char* text, const char** end, const char* alphabet, uint32_t base)
{
    if (!text || !end)
        return 0;
    uint32_t value = 0;
    const char* p = text;
    for (; *p; ++p) {
        const char* d = strchr(alphabet, *p);
        if (!d)
            return 0;
        uint32_t digit = static_cast<uint32_t>(isdigit(static_cast<unsigned char>(*p))
                                                   ? *p - '0'
                                                   : (tolower(static_cast<unsigned char>(*p)) - 'a' + 10));
        value = value * base + digit;  // wraps: the low 32 bits of the value
    }
    *end = p;
    return value;
}

// True only when end is set and points at a character rather than at the terminator.
bool leftover(const char* end)
{
    return end && *end;
}

// -d and -r: hexadecimal serial number, optional 0x prefix, never 0.
int serial_argument(QuorvelDisplayInterface& display, const char* option, const char* argument,
                    uint32_t& serial, const char* prefixNote, const char* invalidText)
{
    const char* text = argument;
    // A leading 0x or 0X is logged and skipped, so "0x1F" and "1F" give the same serial.
    if (strncmp(text, "0x", 2) == 0 || strncmp(text, "0X", 2) == 0) {
        Log::log(DEBUG_Quorvel, "%s", prefixNote);
        text += 2;
    }
    const char* end = nullptr;
    serial = _get_hex_arg(text, &end);
    if (leftover(end))
        display.message(QuorvelDisplayInterface::LEVEL_ERROR, INVALID_FORMAT, option, end);
    // 0 stands for "no device given" in main, which tests serialNumber == 0. So a value of 0 fails
    // the option, and so does every text with a non-hex character, since digits_value returns 0
    // for it.
    if (serial == 0) {
        display.message(QuorvelDisplayInterface::LEVEL_ERROR, invalidText, text);
        return 1;
    }
    return 0;
}

int transport_argument(QuorvelDisplayInterface& display, const char* argument, Parameters& params)
{
    // Marked as given even when the text is rejected; run_discover reads this flag together with
    // transport.
    params.transportGiven = true;
    // Only the leading letters are compared, so "TCPIP" and "TCP" both select TCPIP, and "USB2"
    // selects USB.
    if (strncmp(argument, "USB", 3) == 0) {
        params.transport = USB;
    } else if (strncmp(argument, "TCP", 3) == 0) {
        params.transport = TCPIP;
    } else if (strncmp(argument, "RECOVER", 7) == 0) {
        params.transport = TRANSPORT_RECOVER;
    } else {
        display.message(QuorvelDisplayInterface::LEVEL_ERROR,
                        "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER", argument);
        params.transport = INVALID;
        return 1;
    }
    return 0;
}

int command_option(QuorvelDisplayInterface& display, const OptionRow& row, Parameters& params)
{
    // Dispatches on the second character, so -OVERRIDE lands on 'O'. A row with no case here is
    // reported and makes the parse return 1.
    switch (row.text[1]) {
    case 'B': params.commands.Set(CMD_BUILD_LIST); return 0;
    case 'C': params.commands.Set(CMD_CHECK); return 0;
    case 'D': params.commands.Set(CMD_DISCOVER); return 0;
    case 'G': params.commands.Set(CMD_GET); return 0;
    case 'I': params.commands.Set(CMD_INFO); return 0;
    case 'N': params.commands.Set(CMD_FINGERPRINT); return 0;
    case 'U': params.commands.Set(CMD_UPDATE); return 0;
    // Sets no command bit, so -OVERRIDE on its own leaves main showing the usage.
    case 'O': params.override = true; return 0;
    default:
        display.message(QuorvelDisplayInterface::LEVEL_ERROR, "Unhandled command: [%s]", row.text);
        return 1;
    }
}

int parameter_option(QuorvelDisplayInterface& display, const OptionRow& row, const char* arg, Parameters& params)
{
    const char* end = nullptr;
    // arg is null only for the one ARG_NONE parameter row, -n, and that row's case does not read
    // it.
    switch (row.text[1]) {
    case 'X': {
        params.debugMaskGiven = true;
        // strtoul with base 16 accepts the 0x prefix itself, so "0x10" and "16" both give 16.
        int base = (strncmp(arg, "0x", 2) == 0 || strncmp(arg, "0X", 2) == 0) ? 16 : 10;
        char* rest = nullptr;
        params.debugMask = static_cast<uint32_t>(strtoul(arg, &rest, base));
        // The mask is activated only when the whole text parsed. Trailing characters are reported
        // but do not make the option fail.
        if (rest && *rest)
            display.message(QuorvelDisplayInterface::LEVEL_ERROR, INVALID_FORMAT, row.text, rest);
        else
            Log::ActivatePackage(params.debugMask);
        return 0;
    }
    case 'Z': params.commands.Set(CMD_Z); return 0;
    case 'b': {
        uint32_t value = _get_int_arg(arg, &end);
        if (leftover(end)) {
            display.message(QuorvelDisplayInterface::LEVEL_ERROR, INVALID_FORMAT, row.text, end);
            return 1;
        }
        // Stored as decimal text, so "0099" becomes "99"; main's build_number reads it back as a
        // number.
        params.build = std::to_string(value);
        return 0;
    }
    case 'd':
        return serial_argument(display, row.text, arg, params.serialNumber,
                               "Discarding '0x' serial number prefix\n",
                               "Invalid serial number obtained from argument [%s]");
    case 'r':
        return serial_argument(display, row.text, arg, params.routerSerial,
                               "Discarding '0x' router serial number prefix\n",
                               "Invalid router serial number obtained from argument [%s]");
    case 'e': params.echo = true; return 0;
    case 'f': params.birdFile = arg; return 0;
    case 'i': params.storageDirectory = arg; return 0;
    case 'k': params.logFile = arg; return 0;
    case 'l': params.historyMessage = arg; return 0;
    case 's': params.serialPort = arg; return 0;
    case 'u': params.serverUrl = Quorvel::ServerUrlFromArgument(arg); return 0;
    case 'n': params.flagN = true; return 0;
    case 'o': {
        // A text with any non-digit gives 0, so baudRate becomes 0.
        params.baudRate = _get_int_arg(arg, &end);
        if (leftover(end)) {
            display.message(QuorvelDisplayInterface::LEVEL_ERROR, INVALID_FORMAT, row.text, end);
            return 1;
        }
        return 0;
    }
    case 't': return transport_argument(display, arg, params);
    default:
        if (arg)
            display.message(QuorvelDisplayInterface::LEVEL_ERROR, "Unhandled option: [%s][%s]", row.text, arg);
        else
            display.message(QuorvelDisplayInterface::LEVEL_ERROR, "Unhandled option: [%s]", row.text);
        return 1;
    }
}

}  // namespace

// Hexadecimal digits in either case, with no prefix; serial_argument strips 0x before calling.
uint32_t _get_hex_arg(const char* text, const char** end)
{
    return digits_value(text, end, "0123456789ABCDEFabcdef", 16);
}

// Decimal digits only, so a sign, a space or a prefix yields 0.
uint32_t _get_int_arg(const char* text, const char** end)
{
    return digits_value(text, end, "0123456789", 10);
}

// Accepts every record; _get_params calls it only when no option failed.
int _validate_params(Parameters&)
{
    return 0;
}

// Resets every field to its default-constructed value.
void _release_params(Parameters& params)
{
    params = Parameters();
}

int _get_params(QuorvelDisplayInterface& display, int argc, const char* const* argv, Parameters& params)
{
    // Resetting first means a record reused across calls keeps nothing from an earlier parse.
    params = Parameters();
    params.serverUrl = Quorvel::DefaultServerUrl();
    if (argc > 0 && argv[0]) {
        const char* slash = strrchr(argv[0], '/');
        // Keeps only the part after the last '/', so "/usr/bin/tool" gives "tool".
        params.programName = slash ? slash + 1 : argv[0];
    }
    char home[HOME_DIRECTORY_SIZE] = "";
    // Left empty when the home directory cannot be read, and parsing goes on.
    if (aDirectory_GetHomeDirectory(home, sizeof home) == aErrNone)
        params.homeDirectory = home;
    Log::log(DEBUG_APP, "Home directory:[%s]\n", params.homeDirectory.c_str());

    int result = 0;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (!word || word[0] != '-')
            continue;  // words that are not options are ignored

        std::string name = word;
        const char* inlineArg = nullptr;
        // "-d=1F" splits into the name "-d" and the argument "1F"; a word without '=' is used
        // whole as the name.
        if (const char* eq = strchr(word, '=')) {
            name.assign(word, static_cast<size_t>(eq - word));
            inlineArg = eq + 1;
        }
        const OptionRow* row = match_option(name);
        if (!row)
            continue;  // unknown or ambiguous: skipped silently

        const char* arg = nullptr;
        // A separate argument is taken only when the next word does not start with '-'. So in "-d
        // -D" the -d is skipped and -D is still read as a command.
        if (row->argument == ARG_SEPARATE) {
            if (inlineArg)
                arg = inlineArg;
            else if (i + 1 < argc && argv[i + 1] && argv[i + 1][0] != '-')
                arg = argv[++i];
            else
                continue;  // missing argument: skipped silently
        } else if (inlineArg) {
            continue;  // an argument to an option that takes none: skipped silently
        }

        switch (row->kind) {
        case OPT_HELP:
            params.commands.Set(CMD_HELP);
            params.helpRequested = true;
            // Help ends parsing at once with 0. Any error already met is dropped and later words
            // are not read; main then shows the usage.
            return 0;
        case OPT_COMMAND:
            if (command_option(display, *row, params))
                result = 1;
            break;
        case OPT_PARAMETER:
            if (parameter_option(display, *row, arg, params))
                result = 1;
            break;
        default:
            display.message(QuorvelDisplayInterface::LEVEL_ERROR, "Invalid argument: %s", word);
            result = 1;
            break;
        }
    }

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params.programName.c_str());
    for (int i = 1; i < argc; ++i)
        Log::log(DEBUG_APP, "\t[%s]\n", argv[i] ? argv[i] : "");
    // Validation runs only when every option succeeded.
    if (result == 0)
        result = _validate_params(params);
    return result;
}
