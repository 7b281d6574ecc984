/*
 * Drives a boot ROM's text command protocol over a serial stream. Connect or Attach supplies the
 * stream, and Sync runs the "?" handshake and sends the crystal value. Each command method then
 * writes one line and reads a status line, while Write and Read move data as uuencoded lines
 * checked by byte sums in blocks. The echo field records whether the ROM echoes what it receives
 * (SetEcho); it decides whether echoes are read back and where GetErrorIndex looks for the status
 * code. Every byte read passes through LineEcho, and reads that find nothing cost attempts rather
 * than failing at once.
 */
#include "NXPSerial.h"

#include <cctype>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "LineEcho.h"
#include "Log.h"
#include "aTime.h"
#include "unix_streamserial.h"

// Start, size and number of each flash sector: sixteen of 0x1000 bytes, then fourteen of 0x8000.
// The size-0 entry ends SectorFromAddress's search and is its answer for any address outside them
// all.
const NXPSector NXP_LPC17XX_sectors[31] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},   {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},   {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},   {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},  {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},  {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20},  {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},  {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},  {0xFFFFFFFF, 0, 30},
};

// Indexed by the status number a reply carries; the last entry serves any number outside 0 to
// MAX_ERROR.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

namespace {

const char* const SYNC_TEXT = "?";
const char* const SYNCHRONIZED = "Synchronized\r\n";
const char* const OK_REPLY = "OK\r\n";
const char* const RESEND_REPLY = "RESEND\r\n";
// The copy sizes CopyToFlash accepts, smallest first.
const uint32_t COPY_SIZES[] = {256, 512, 1024, 4096};
// Room for one command or reply line.
const size_t LINE_SIZE = 256;

// Lets callers test the mask before building the costly hex and text dumps.
bool _logging(unsigned package)
{
    return (Log::package_bitmask & package) != 0;
}

// The bytes in hex ("53 0D"), for the sent and received dumps.
std::string _hex(const void* data, size_t length)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::string text;
    char hex[8];
    for (size_t i = 0; i < length; ++i) {
        snprintf(hex, sizeof hex, "%s%02X", i == 0 ? "" : " ", bytes[i]);
        text += hex;
    }
    return text;
}

// Their text form: printable characters as they are, others as spaces; with
// escapeLineEnds CR and LF written as \r and \n.
std::string _printable(const void* data, size_t length, bool escapeLineEnds)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        if (escapeLineEnds && bytes[i] == '\r')
            text += "\\r";
        else if (escapeLineEnds && bytes[i] == '\n')
            text += "\\n";
        else
            text += isprint(bytes[i]) ? static_cast<char>(bytes[i]) : ' ';
    }
    return text;
}

std::string _format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string _format(const char* format, ...)
{
    char text[LINE_SIZE];
    va_list args;
    va_start(args, format);
    // Text beyond LINE_SIZE - 1 characters is cut.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// How much of "\r\n" a line has ended with after this byte.
size_t _line_end(size_t ended, uint8_t byte)
{
    // A carriage return always restarts the match, so "\r\r\n" still ends a line: the first \r
    // gives 1, the second \r is not the \n looked for and gives 1 again, then \n gives 2.
    if (byte == static_cast<uint8_t>(NXPSerialClass::LINE_END[ended]))
        return ended + 1;
    return byte == '\r' ? 1 : 0;
}

}  // namespace

NXPSerialClass::~NXPSerialClass()
{
    Disconnect();
}

aErr NXPSerialClass::Connect(const char* port, uint32_t rate)
{
    // Picks the first rate index whose rate is at least the one asked, so a rate between two
    // listed ones is rounded up; baudRate then holds the rate really used, which Response's waits
    // are computed from.
    Disconnect();
    int32_t index = 0;
    while (index < aSERIAL_RATE_COUNT && aSerial_RateOfIndex(index) < rate)
        ++index;
    if (index == aSERIAL_RATE_COUNT)
        index = 2;  // above the fastest rate: 9600
    baudRate = aSerial_RateOfIndex(index);
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port, index, baudRate);
    aErr err = aStream_CreateSerial(port, index, false, 0, 0, &stream);
    if (err != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port, aError_GetErrorText(err));
    return err;
}

aErr NXPSerialClass::Attach(aStreamRef line, uint32_t rate)
{
    // Takes over a stream opened elsewhere; from here on Disconnect and the destructor destroy it.
    if (!aVALIDSTREAM(line))
        return aErrParam;
    Disconnect();
    stream = line;
    baudRate = rate;
    return aErrNone;
}

aErr NXPSerialClass::Disconnect()
{
    // Does nothing without a stream; Connect and Attach call it first, so connecting again
    // destroys the earlier stream.
    if (stream)
        aStream_Destroy(&stream);
    return aErrNone;
}

aErr NXPSerialClass::_read_byte(uint8_t* byte)
{
    if (!stream)
        return aErrConnection;
    // Every byte read, echoes included, goes to LineEcho.
    aErr err = aStream_Read(stream, byte, 1);
    if (err == aErrNone)
        LineEcho::Received(byte, 1);
    return err;
}

// A read that finds nothing costs one attempt, waits up to 1 ms for the line
// (no longer than it takes a byte to arrive) and logs "."; it still answers
// aErrNotReady.
aErr NXPSerialClass::_next_byte(uint8_t* byte, int& attempts)
{
    aErr err = _read_byte(byte);
    if (err == aErrNotReady) {
        --attempts;
        // aStream_Wait is tried first; the plain 1 ms sleep is used only when there is no stream
        // or the stream cannot wait.
        if (!stream || aStream_Wait(stream, 1) == aErrUnimplemented)
            aTime_MSSleep(1);
        Log::log(DEBUG_NXPSerial_E, ".");
    }
    return err;
}

aErr NXPSerialClass::_write(const std::string& text)
{
    if (!stream)
        return aErrConnection;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    if (_logging(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", _hex(bytes, text.size()).c_str(),
                 _printable(bytes, text.size(), true).c_str());
    LineEcho::Sent(bytes, text.size());
    aErr err = aStream_Write(stream, bytes, text.size());
    if (err != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    return err;
}

size_t NXPSerialClass::_take_echo(const std::string& text)
{
    // Matches all of text but its last character; text of one character or none reads no echo.
    size_t matched = 0;
    if (text.size() > 1)
        GetEcho(text.c_str(), text.size() - 1, &matched);
    return matched;
}

// The echo's own result is not returned, so a missing echo does not fail the send.
aErr NXPSerialClass::Send(const std::string& text, bool readEcho)
{
    aErr err = _write(text);
    if (err == aErrNone && readEcho)
        _take_echo(text);
    return err;
}

// Sleeps waitMs even when the write failed. The echo is read only while echo is on, and a short
// echo is only logged, so the result is always the write's.
aErr NXPSerialClass::SendCommand(const std::string& command, int waitMs)
{
    aErr err = _write(command);
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        aTime_MSSleep(static_cast<uint32_t>(waitMs));
    }
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
    } else if (echo) {
        size_t matched = _take_echo(command);
        if (matched + 1 < command.size())
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(matched),
                     static_cast<int>(command.size()));
    }
    return err;
}

// A byte that does not match is logged and dropped without costing an attempt. The loop reads on
// until count bytes matched or READ_ATTEMPTS empty reads passed, and in the latter case it answers
// aErrNotReady.
aErr NXPSerialClass::GetEcho(const char* expected, size_t count, size_t* matched)
{
    *matched = 0;
    if (_logging(DEBUG_NXPSerial_E)) {
        Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", _hex(expected, count).c_str(), static_cast<int>(count));
        Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
    }
    aErr err = aErrNone;
    for (int attempts = READ_ATTEMPTS; *matched < count && attempts > 0;) {
        uint8_t byte = 0;
        if ((err = _next_byte(&byte, attempts)) == aErrNotReady)
            continue;
        if (err != aErrNone)
            break;
        uint8_t wanted = static_cast<uint8_t>(expected[*matched]);
        if (byte == wanted) {
            ++*matched;
            Log::log(DEBUG_NXPSerial_E, " %02X", byte);
        } else {
            Log::log(DEBUG_NXPSerial_E, " %.2X!=%.2X", byte, wanted);
        }
    }
    Log::log(DEBUG_NXPSerial_E, "]\n");
    return err;
}

// Keeps the "\r\n" in the buffer and always ends it with a nul. Reading stops at that line end, at
// a full buffer (size - 1 bytes) or when attempts runs out; the last read's result is returned.
aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* length, int attempts)
{
    *length = 0;
    size_t ended = 0;  // characters of "\r\n" matched at the end so far
    aErr err = aErrNone;
    while (*length + 1 < size && ended < 2 && attempts > 0) {
        uint8_t byte = 0;
        if ((err = _next_byte(&byte, attempts)) == aErrNotReady)
            continue;
        if (err != aErrNone)
            break;
        // A line feed before any other byte is dropped but costs an attempt, so a run of bare line
        // feeds cannot hold the loop forever.
        if (byte == '\n' && *length == 0) {
            --attempts;
            Log::log(DEBUG_NXPSerial_E, ",");
            continue;
        }
        buffer[(*length)++] = static_cast<char>(byte);
        ended = _line_end(ended, byte);
    }
    buffer[*length] = '\0';
    if (_logging(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n", _hex(buffer, *length).c_str(),
                 _printable(buffer, *length, false).c_str(), static_cast<int>(*length),
                 ended == 2 ? "term" : "non-term", aError_GetErrorText(err));
    return err;
}

// Sleeps first for the time expectedLength bytes take at baudRate plus RESPONSE_EXTRA_MS, then
// reads until it has the wanted bytes, a "\r\n" or READ_ATTEMPTS empty reads. Bytes that differ
// from expected are logged but kept, so callers compare for themselves; the buffer is not
// nul-terminated.
aErr NXPSerialClass::Response(char* buffer, size_t size, size_t* length, const char* expected,
                              size_t expectedLength)
{
    *length = 0;
    // Without expected, up to size - 1 bytes are read; with it, expectedLength bytes, capped at
    // size.
    size_t wanted = expected ? expectedLength : size - 1;
    if (wanted > size)
        wanted = size;
    uint32_t wait = WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), baudRate) + RESPONSE_EXTRA_MS;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", static_cast<int>(expectedLength),
             baudRate, wait);
    aTime_MSSleep(wait);

    aErr err = aErrNone;
    size_t ended = 0;
    for (int attempts = READ_ATTEMPTS; *length < wanted && ended < 2 && attempts > 0;) {
        uint8_t byte = 0;
        if ((err = _next_byte(&byte, attempts)) == aErrNotReady)
            continue;
        if (err != aErrNone)
            break;
        if (*length == 0 && byte == '\n') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
            continue;
        }
        if (*length == 0 && byte == '\r') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
            continue;
        }
        // Zero bytes are dropped only in the first three places; later ones are stored.
        if (*length < 3 && byte == 0) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        if (expected && byte != static_cast<uint8_t>(expected[*length])) {
            uint8_t want = static_cast<uint8_t>(expected[*length]);
            Log::log(DEBUG_NXPSerial,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                     static_cast<int>(*length), byte, isprint(byte) ? byte : ' ', isprint(want) ? want : ' ', want);
        }
        buffer[(*length)++] = static_cast<char>(byte);
        ended = _line_end(ended, byte);
    }
    if (_logging(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n", _hex(buffer, *length).c_str(),
                 _printable(buffer, *length, true).c_str());
    return err;
}

size_t NXPSerialClass::GetErrorIndex(size_t lineLength) const
{
    static constexpr size_t TERMINATION_SIZE = 2;  // "\r\n"
    // With echo on, the code is taken from the last character before "\r\n": "0\r\n" (length 3)
    // gives index 0 and "19\r\n" (length 4) gives 1. Without echo, or for a line of two characters
    // or fewer, the index is 0.
    if (echo && lineLength > TERMINATION_SIZE)
        return lineLength - TERMINATION_SIZE - 1;
    return 0;
}

const char* NXPSerialClass::GetErrorText(const char* line)
{
    // strtol with base 0 reads the leading number, so a line without one reads as 0 and gets
    // CMD_SUCCESS; anything below 0 or above MAX_ERROR gets the last text.
    long value = strtol(line, nullptr, 0);
    if (value < 0 || value > MAX_ERROR)
        return ERROR_TEXT[MAX_ERROR];
    return ERROR_TEXT[value];
}

// From the digit at GetErrorIndex, walks back and forward over the whole run of digits and
// succeeds only when every digit is 0: with echo on, "19\r\n" gives the run "19" and fails, while
// "0\r\n" succeeds. A line with no digit at that index, an empty one included, fails.
bool NXPSerialClass::_shows_success(const char* line, size_t length) const
{
    size_t at = GetErrorIndex(length);
    if (at >= length || !isdigit(static_cast<unsigned char>(line[at])))
        return false;
    while (at > 0 && isdigit(static_cast<unsigned char>(line[at - 1])))
        --at;
    size_t end = at;
    while (end < length && isdigit(static_cast<unsigned char>(line[end])))
        ++end;
    return strspn(line + at, "0") == end - at;
}

// The handshake. "?" must bring "Synchronized\r\n" in time, though different content is only
// logged. The same text is then sent back and its echo (all but the line feed) read before "OK".
// Last, CRYSTAL_DEFAULT times 1000 goes out as a decimal line, its echo is read the same way, and
// the final OK decides the result.
aErr NXPSerialClass::Sync()
{
    char buffer[LINE_SIZE] = "";
    size_t length = 0;
    Send(SYNC_TEXT, false);
    size_t synchronizedLength = strlen(SYNCHRONIZED);
    aErr err = Response(buffer, sizeof buffer, &length, SYNCHRONIZED, synchronizedLength);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 SYNCHRONIZED, std::string(buffer, length).c_str());
        return err;
    }
    if (length != synchronizedLength || memcmp(buffer, SYNCHRONIZED, length) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", SYNCHRONIZED);

    Send(SYNCHRONIZED, false);
    Response(buffer, sizeof buffer, &length, SYNCHRONIZED, synchronizedLength - 1);

    // Response does not end the text with a nul. Clearing the buffer lets strncmp see zeros rather
    // than the earlier reply when fewer than two bytes arrive.
    memset(buffer, 0, sizeof buffer);
    Response(buffer, sizeof buffer, &length, OK_REPLY, strlen(OK_REPLY));
    if (strncmp(buffer, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", std::string(buffer, length).c_str(),
                 OK_REPLY);
        return aErrIO;
    }

    std::string crystal = _format("%d\r\n", static_cast<int>(std::lround(CRYSTAL_DEFAULT * 1000)));
    Send(crystal, false);
    Response(buffer, sizeof buffer, &length, crystal.c_str(), crystal.size() - 1);
    return Response(buffer, sizeof buffer, &length, OK_REPLY, strlen(OK_REPLY));
}

// Any reply that does not show a zero code gives aErrParam, including a line that never arrived.
// The code's text is logged only when a failure format is given.
aErr NXPSerialClass::_command(const std::string& command, const char* failureFormat)
{
    aErr err = SendCommand(command, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command.c_str(), aError_GetErrorText(err));
        return err;
    }
    char line[LINE_SIZE];
    size_t length = 0;
    GetLine(line, sizeof line, &length, LINE_ATTEMPTS);
    if (_shows_success(line, length))
        return aErrNone;
    if (failureFormat)
        Log::log(DEBUG_NXPSerial, failureFormat, GetErrorText(line));
    return aErrParam;
}

// The status line is read and thrown away; only read errors count.
aErr NXPSerialClass::_query(const std::string& command)
{
    aErr err = SendCommand(command, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command.c_str(), aError_GetErrorText(err));
        return err;
    }
    char line[LINE_SIZE];
    size_t length = 0;
    return GetLine(line, sizeof line, &length, LINE_ATTEMPTS);
}

// An empty line counts as a timeout, and on any error the value is 0. strtoull with base 0 also
// accepts hex with "0x" and leading-zero octal.
aErr NXPSerialClass::_read_number(uint64_t* value)
{
    char line[LINE_SIZE];
    size_t length = 0;
    aErr err = GetLine(line, sizeof line, &length, LINE_ATTEMPTS);
    if (err == aErrNone && length == 0)
        err = aErrTimeout;
    *value = err == aErrNone ? strtoull(line, nullptr, 0) : 0;
    return err;
}

aErr NXPSerialClass::Unlock()
{
    return _command(_format("U %u\r\n", UNLOCK_CODE), nullptr);
}

// echo changes only after the ROM accepted, so the reply to A itself is still read under the old
// setting.
aErr NXPSerialClass::SetEcho(bool on)
{
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    aErr err = _command(_format("A %d\r\n", on ? 1 : 0), nullptr);
    if (err == aErrNone)
        echo = on;
    return err;
}

// Only the ROM's rate changes here; baudRate and the stream keep theirs, so the caller has to
// switch its own side.
aErr NXPSerialClass::SetBaudRate(uint32_t rate)
{
    return _command(_format("B %u %d\r\n", rate, 1), nullptr);
}

// Takes sector numbers, not addresses (see SectorFromAddress); a reversed range is refused before
// anything is sent.
aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last)
{
    if (last < first)
        return aErrParam;
    return _command(_format("P %u %u\r\n", first, last), "Error response ==>[%s]\n");
}

aErr NXPSerialClass::Erase(uint32_t first, uint32_t last)
{
    if (last < first)
        return aErrParam;
    return _command(_format("E %u %u\r\n", first, last), "Error response ==>[%s]\n");
}

// Refused locally unless flashAddress is a multiple of 256 and count is one of COPY_SIZES;
// CopyLength rounds a count up to one of them, so 700 becomes 1024.
aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count)
{
    bool sized = false;
    for (uint32_t size : COPY_SIZES)
        sized = sized || count == size;
    if (flashAddress % 256 != 0 || !sized)
        return aErrParam;
    return _command(_format("C %u %u %u\r\n", flashAddress, ramAddress, count), "Error response ==>[%s]\n");
}

// Only the command and its echo are handled; no status line is read.
aErr NXPSerialClass::ExecuteFrom(uint32_t address)
{
    std::string command = _format("G %u T\r\n", address);
    aErr err = SendCommand(command, 0);
    if (err != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command.c_str(), aError_GetErrorText(err));
    return err;
}

// Four numbers, one per line, fill deviceId in order. Reading stops at the first error, and the
// entry that failed is set to 0.
aErr NXPSerialClass::GetDeviceID()
{
    aErr err = _query("N\r\n");
    for (size_t i = 0; err == aErrNone && i < 4; ++i) {
        uint64_t value = 0;
        err = _read_number(&value);
        deviceId[i] = static_cast<uint32_t>(value);
    }
    return err;
}

aErr NXPSerialClass::GetPartNumber(uint64_t* partId)
{
    aErr err = _query("J\r\n");
    if (err == aErrNone)
        err = _read_number(partId);
    if (err == aErrNone)
        Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(*partId));
    return err;
}

// The first line gives major and the second minor, each cut to 8 bits; on error neither output
// changes.
aErr NXPSerialClass::GetBootLoaderVersion(uint8_t* major, uint8_t* minor)
{
    uint64_t high = 0, low = 0;
    aErr err = _query("K\r\n");
    if (err == aErrNone)
        err = _read_number(&high);
    if (err == aErrNone)
        err = _read_number(&low);
    if (err != aErrNone)
        return err;
    *major = static_cast<uint8_t>(high);
    *minor = static_cast<uint8_t>(low);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *major, *minor);
    return err;
}

// count must be a non-zero multiple of 4. After W is accepted, the data goes out as uuencoded
// lines. After every LINES_PER_CHECKSUM lines, and after the last line, the decimal sum of the
// bytes since the last accepted point is sent. "OK" moves that point on, and "RESEND" rewinds to
// it, at most MAX_READ_RETRY - 1 times before aErrTimeout; any other reply ends with aErrIO.
aErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data)
{
    if (count == 0 || count % 4 != 0 || !data)
        return aErrParam;
    std::string command = _format("W %u %u\r\n", address, count);
    aErr err = SendCommand(command, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", command.c_str(),
                 aError_GetErrorText(err));
        return err;
    }
    char line[LINE_SIZE];
    size_t length = 0;
    GetLine(line, sizeof line, &length, LINE_ATTEMPTS);
    if (!_shows_success(line, length)) {
        Log::log(DEBUG_NXPSerial_SR, "Write() Error response ==>[%s]\n", GetErrorText(line));
        return aErrParam;
    }

    uint32_t position = 0, accepted = 0;
    int lines = 0;
    int retries = MAX_READ_RETRY;
    char encoded[2 * MAX_BYTES_PER_LINE];
    while (position < count) {
        size_t n = count - position < MAX_BYTES_PER_LINE ? count - position : MAX_BYTES_PER_LINE;
        uuencode(encoded, data + position, n);
        if ((err = Send(encoded, echo)) != aErrNone || (err = Send(LINE_END, echo)) != aErrNone)
            return err;
        position += static_cast<uint32_t>(n);
        ++lines;
        if (lines < LINES_PER_CHECKSUM && position < count)
            continue;

        uint32_t checksum = sum(data + accepted, position - accepted);
        Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", checksum, static_cast<int>(checksum));
        uint64_t started = aTime_GetMSTicks();
        if ((err = Send(_format("%d\r\n", static_cast<int>(checksum)), echo)) != aErrNone)
            return err;
        GetLine(line, sizeof line, &length, CHECKSUM_ATTEMPTS);
        Log::log(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n",
                 static_cast<int>(aTime_GetMSTicks() - started + 1));
        // GetLine keeps the line end, so the reply must be exactly "OK\r\n" or "RESEND\r\n";
        // anything else counts as unexpected.
        if (strcmp(line, OK_REPLY) == 0) {
            accepted = position;
            Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(position), static_cast<int>(count), 100.0 * position / count);
        } else if (strcmp(line, RESEND_REPLY) == 0) {
            if (--retries == 0) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
            // Everything after the last accepted point is sent again, and the line count restarts
            // below.
            position = accepted;
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", line);
            return aErrIO;
        }
        lines = 0;
    }
    return aErrNone;
}

// Mirrors Write. After R is accepted, lines are decoded until a checksum line, which is compared
// with the sum of the bytes since the last accepted point. A match is answered with "OK"; a
// mismatch gets "RESEND" and a rewind, at most MAX_READ_RETRY - 1 times.
aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* data)
{
    if (count == 0 || count % 4 != 0 || !data)
        return aErrParam;
    aErr err = _command(_format("R %u %u\r\n", address, count), "Error response ==>[%s]\n");
    if (err != aErrNone)
        return err;

    uint32_t position = 0, accepted = 0;
    int lines = 0;
    int retries = MAX_READ_RETRY;
    char line[LINE_SIZE];
    size_t length = 0;
    while (position < count) {
        if ((err = GetLine(line, sizeof line, &length, LINE_ATTEMPTS)) != aErrNone)
            return err;
        // uudecode answers the count the line announces, or 0 when that exceeds the room left,
        // which leaves position where it was.
        position += static_cast<uint32_t>(uudecode(data + position, count - position, line));
        ++lines;
        if (lines < LINES_PER_CHECKSUM && position < count)
            continue;

        if ((err = GetLine(line, sizeof line, &length, LINE_ATTEMPTS)) != aErrNone)
            return err;
        lines = 0;
        // The checksum line is read in base 10, unlike the status and number replies.
        if (strtoul(line, nullptr, 10) == sum(data + accepted, position - accepted)) {
            Send(OK_REPLY, false);
            // Without echo nothing comes back, and a Response would take
            // the first bytes of the next line instead.
            if (echo) {
                char echoed[LINE_SIZE];
                size_t echoedLength = 0;
                Response(echoed, sizeof echoed, &echoedLength, OK_REPLY, position < count ? 3 : 4);
            }
            accepted = position;
            Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", static_cast<int>(position),
                     static_cast<int>(count), 100.0 * position / count);
        } else {
            if (--retries == 0)
                return aErrTimeout;
            Send(RESEND_REPLY, echo);
            position = accepted;
        }
    }
    return aErrNone;
}

uint32_t NXPSerialClass::WAIT_TIME_MS(uint32_t count, uint32_t rate)
{
    // count bytes at 9000 / rate ms each plus two bytes' worth, rounded down, plus 1 ms. 14 bytes
    // at 115200 give (126000 + 18000) / 115200 + 1 = 2 ms, and at 9600 give 16 ms. A rate of 0
    // gives 1 ms.
    if (rate == 0)
        return 1;
    return static_cast<uint32_t>((uint64_t{count} * 9000 + 18000) / rate + 1);
}

uint32_t NXPSerialClass::sum(const uint8_t* bytes, size_t count)
{
    // A plain byte sum, as the checksum lines carry it.
    uint32_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += bytes[i];
    return total;
}

char NXPSerialClass::uuchar(uint8_t value)
{
    // Zero maps to '`' rather than a space, so no encoded character is a blank; 1 to 63 map to '!'
    // through '_'.
    uint8_t bits = value & 0x3F;
    return static_cast<char>(bits == 0 ? '`' : bits + 32);
}

// Writes a length character, then four characters per three bytes, padding the last group with
// zeros, and ends the text with a nul. Bytes 'A' 'B' 'C' give "#04)#". Returns the count encoded,
// at most MAX_BYTES_PER_LINE.
size_t NXPSerialClass::uuencode(char* out, const uint8_t* bytes, size_t count)
{
    if (count > MAX_BYTES_PER_LINE)
        count = MAX_BYTES_PER_LINE;
    size_t at = 0;
    out[at++] = uuchar(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; i += 3) {
        uint32_t group = 0;
        for (size_t j = 0; j < 3; ++j)
            group = group << 8 | (i + j < count ? bytes[i + j] : 0u);
        for (int shift = 18; shift >= 0; shift -= 6)
            out[at++] = uuchar(static_cast<uint8_t>(group >> shift));
    }
    out[at] = '\0';
    return count;
}

// Reads the count from the length character ('`' and ' ' both mean 0) and decodes four characters
// into three bytes until that many are stored. A line that ends early stops the decoding. A count
// beyond room decodes nothing and answers 0; otherwise the announced count is returned.
size_t NXPSerialClass::uudecode(uint8_t* out, size_t room, const char* line)
{
    size_t n = (static_cast<unsigned char>(line[0]) - 32u) & 0x3F;
    if (n > room)
        return 0;
    size_t stored = 0;
    for (const char* p = line + 1; stored < n; p += 4) {
        if (!p[0] || !p[1] || !p[2] || !p[3]) {
            Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
            break;
        }
        uint32_t group = 0;
        for (int j = 0; j < 4; ++j)
            group = group << 6 | ((static_cast<unsigned char>(p[j]) - 32u) & 0x3F);
        for (int shift = 16; shift >= 0 && stored < n; shift -= 8)
            out[stored++] = static_cast<uint8_t>(group >> shift);
    }
    return n;
}

// Gives the smallest of COPY_SIZES that holds count: 300 gives 512, and 0 gives 256. Above 4096
// the count comes back unchanged, and CopyToFlash refuses it.
uint32_t NXPSerialClass::CopyLength(uint32_t count)
{
    for (uint32_t size : COPY_SIZES)
        if (size >= count)
            return size;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(count));
    return count;
}

// 0x12345 lies in 0x10000 to 0x17FFF and gives 16, and 0x5000 gives 5. An address past 0x7FFFF
// reaches the size-0 entry and gives 30.
uint32_t NXPSerialClass::SectorFromAddress(uint32_t address)
{
    const NXPSector* sector = NXP_LPC17XX_sectors;
    for (; sector->size != 0; ++sector)
        if (address >= sector->start && address - sector->start < sector->size)
            return sector->number;
    return sector->number;
}
