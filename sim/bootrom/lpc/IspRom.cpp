/*
 * Runs the boot ROM's side of the serial dialogue: Receive takes the host's raw bytes, drops them
 * while silent, running or sent at a rate other than the synchronised one, and passes the rest
 * byte by byte to Byte, which handles autobaud, echo and line assembly before Line dispatches each
 * line on the phase. Command splits a command line into words, applies the refuse fault and runs
 * the matching row of IspCommands, whose handlers answer through Answer and SendLine and may start
 * a W or R transfer. Transfers then move block by block through WriteLine and WriteChecksum, or
 * SendReadBlock and ReadAck, until count bytes are done. All output goes through Send, which
 * flushes pending echo first.
 */
#include "IspRom.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Uu.h"

namespace lpcrom {

namespace {

bool ParseDecimal(const std::string& text, uint64_t& value)
{
    // An empty line is refused before ParseUnsigned sees it, and the digit check keeps out
    // anything but plain decimal digits.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
           bootrom::ParseUnsigned(text, UINT32_MAX, value);
}

std::string Hex8(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

}  // namespace

IspRom::IspRom(const LpcSettings& settings, const bootrom::RomFaults& faults, bootrom::PtyPort& port,
               bootrom::RomRecord& record)
    : settings_(settings), faults_(faults), port_(port), record_(record), pacer_(settings.pace),
      memory_(settings.flashFill)
{
}

void IspRom::Receive(const std::string& bytes)
{
    if (bytes.empty())
        return;
    // Counted before any filtering, so silent, running and noisy bytes all add to the line's
    // total.
    fromHost_ += bytes.size();
    if (faults_.Has("silent")) {
        Note("heard " + bootrom::Printable(bytes) + " (fault silent)");
        return;
    }
    if (phase_ == Phase::Running) {
        if (ignored_ == 0)
            Note("running the firmware: the boot ROM no longer listens");
        ignored_ += bytes.size();
        return;
    }
    pacer_.Received(bytes.size());
    if (Noise(bytes.size()))
        return;
    for (char c : bytes)
        Byte(c);
    // Flushes the echo of an unfinished line, so the host sees the bytes it typed before it sends
    // the newline.
    FlushEcho();
}

// Autobaud measured the host's rate on "?"; bytes sent at another rate
// arrive as garbage, which the ROM cannot read as commands.
bool IspRom::Noise(size_t count)
{
    // Before sync there is no rate to compare with; autobaud takes whatever rate the "?" arrives
    // at.
    if (phase_ == Phase::Unsynced)
        return false;
    uint32_t rate = port_.HostRate();
    // The whole chunk is judged by the host's current rate; after B the ROM expects the new rate,
    // so a host that does not switch is heard as noise.
    if (rate == syncedRate_)
        return false;
    noise_ += count;
    Note("noise: " + std::to_string(count) + " bytes at " + std::to_string(rate) + " bd, synchronised at " +
         std::to_string(syncedRate_) + " bd");
    return true;
}

void IspRom::Byte(char c)
{
    if (phase_ == Phase::Running) {
        ++ignored_;
        return;
    }
    if (phase_ == Phase::Unsynced) {
        // Only "?" starts autobaud; every other byte before it is dropped without echo.
        if (c != '?')
            return;
        syncedRate_ = port_.HostRate();
        Note("sync at " + std::to_string(syncedRate_) + " bd");
        Send("Synchronized\r\n");
        phase_ = Phase::SyncEcho;
        line_.clear();
        return;
    }
    // Echo covers every byte of a line, CR and LF included, and waits in echoed_ until FlushEcho
    // or the next Send.
    if (echo_)
        echoed_ += c;
    if (c == '\n') {
        std::string line;
        line.swap(line_);
        if (lineTooLong_)
            Note("line longer than " + std::to_string(kMaxLine) + " characters dropped");
        else
            Line(std::move(line));
        lineTooLong_ = false;
        return;
    }
    // Past kMaxLine characters the rest is dropped and the line marked, so at its newline the
    // whole line is discarded instead of running truncated.
    if (line_.size() >= kMaxLine)
        lineTooLong_ = true;
    else
        line_ += c;
}

void IspRom::Line(std::string line)
{
    // Lines are split at LF, so the CR of a CR LF ending is dropped here.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    uint64_t number = 0;
    switch (phase_) {
    case Phase::SyncEcho:
        // Any reply other than "Synchronized" sends the ROM back to waiting for "?".
        if (line != "Synchronized") {
            Note("sync reply " + bootrom::Printable(line) + ": not synchronised");
            phase_ = Phase::Unsynced;
        } else if (faults_.Has("wrong-sync")) {
            Note("synchronized answered ERR (fault wrong-sync)");
            SendLine("ERR");
            phase_ = Phase::Unsynced;
        } else {
            SendLine("OK");
            phase_ = Phase::Crystal;
        }
        return;
    case Phase::Crystal:
        // The crystal frequency is only checked to be decimal and noted; no rate here depends on
        // it.
        if (!ParseDecimal(line, number)) {
            Note("crystal " + bootrom::Printable(line) + ": not a frequency, not synchronised");
            phase_ = Phase::Unsynced;
            return;
        }
        Note("synchronised crystal " + line + " kHz");
        SendLine("OK");
        phase_ = Phase::Commands;
        return;
    case Phase::Commands:
        Command(line);
        return;
    case Phase::WriteData:
        // Blank lines neither count as data lines nor stand for a checksum.
        if (line.empty())
            return;
        if (transfer_.checksumNext)
            WriteChecksum(line);
        else
            WriteLine(line);
        return;
    case Phase::ReadAck:
        ReadAck(line);
        return;
    case Phase::Unsynced:
    case Phase::Running:
        return;
    }
}

void IspRom::Command(const std::string& line)
{
    if (line.empty())
        return;
    Note("cmd " + bootrom::Printable(line));
    std::vector<std::string> words;
    // Words are split on one or more spaces after the letter; e.g. "E  3 5" gives "3" and "5",
    // while the check below rejects "E3 5" because the letter must stand alone.
    for (size_t at = 1; at < line.size();) {
        size_t start = line.find_first_not_of(' ', at);
        if (start == std::string::npos)
            break;
        size_t end = line.find(' ', start);
        words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        at = end == std::string::npos ? line.size() : end;
    }
    char letter = line[0];
    // The use is counted before the refuse fault applies, so refused uses count too;
    // "refuse:E,9,2" answers 9 to the second E and lets the first and third run.
    uint32_t use = ++uses_[letter];
    for (const auto* refuse : faults_.FindAll("refuse")) {
        uint64_t code = 0, nth = 0;
        if ((*refuse)[0] != std::string(1, letter) || !bootrom::ParseUnsigned((*refuse)[1], 255, code))
            continue;
        if (refuse->size() > 2 && (!bootrom::ParseUnsigned((*refuse)[2], UINT32_MAX, nth) || nth != use))
            continue;
        Note("refused (fault refuse)");
        Answer(static_cast<uint32_t>(code));
        return;
    }
    for (const IspCommand& command : IspCommands()) {
        if (command.letter != letter || (line.size() > 1 && line[1] != ' '))
            continue;
        if (words.size() < command.minParams || words.size() > command.maxParams)
            Answer(PARAM_ERROR);
        else
            command.run(*this, words);
        return;
    }
    Answer(INVALID_COMMAND);
}

void IspRom::Answer(uint32_t code)
{
    Note("answer " + std::to_string(code));
    SendLine(std::to_string(code));
}

void IspRom::SendLine(const std::string& text)
{
    Send(text + "\r\n");
}

void IspRom::Send(const std::string& bytes)
{
    // Queued echo must reach the host before the reply, keeping the order in which the bytes would
    // cross the line.
    FlushEcho();
    pacer_.BeforeSending(bytes.size());
    toHost_ += bytes.size();
    if (!port_.Write(bytes))
        Note("the host does not read: " + std::to_string(bytes.size()) + " bytes lost");
}

void IspRom::FlushEcho()
{
    if (echoed_.empty())
        return;
    std::string bytes;
    bytes.swap(echoed_);
    pacer_.BeforeSending(bytes.size());
    toHost_ += bytes.size();
    if (!port_.Write(bytes))
        Note("the host does not read: echo lost");
}

void IspRom::BeginWrite(uint32_t address, uint32_t count)
{
    transfer_ = Transfer{};
    transfer_.address = address;
    transfer_.count = count;
    phase_ = Phase::WriteData;
}

void IspRom::WriteLine(const std::string& line)
{
    std::string bytes;
    if (!UuDecode(line, bytes))
        Note("data line " + bootrom::Printable(line) + " shorter than its length");
    uint32_t room = transfer_.count - transfer_.position;
    // Bytes beyond the announced count are dropped, so position never passes count.
    if (bytes.size() > room)
        bytes.resize(room);
    transfer_.taken += bytes;
    transfer_.position += static_cast<uint32_t>(bytes.size());
    ++transfer_.lines;
    // A checksum line is expected after every kLinesPerChecksum data lines and after the line that
    // completes the count.
    transfer_.checksumNext = transfer_.lines == kLinesPerChecksum || transfer_.position == transfer_.count;
}

void IspRom::WriteChecksum(const std::string& line)
{
    uint32_t sum = 0;
    for (unsigned char c : transfer_.taken)
        sum += c;
    uint64_t given = 0;
    // The sum adds the block's bytes as unsigned values, e.g. bytes 1, 2 and 255 give 258.
    bool right = ParseDecimal(line, given) && given == sum;
    ++checksums_;
    bool forced = false;
    for (const auto* resend : faults_.FindAll("resend")) {
        uint64_t first = 0, count = 1;
        if (bootrom::ParseUnsigned((*resend)[0], UINT32_MAX, first) &&
            (resend->size() < 2 || bootrom::ParseUnsigned((*resend)[1], UINT32_MAX, count)))
            forced = forced || (checksums_ >= first && checksums_ - first < count);
    }
    transfer_.checksumNext = false;
    transfer_.lines = 0;
    if (!right || forced) {
        Note("checksum " + bootrom::Printable(line) + " for " + std::to_string(sum) + " resend" +
             (forced ? " (fault resend)" : ""));
        // Rewinding to the block start makes the host send the whole block again; RAM is not
        // written until a block checks out.
        transfer_.position = transfer_.accepted;
        transfer_.taken.clear();
        SendLine("RESEND");
        return;
    }
    Note("checksum " + line + " ok");
    memory_.WriteRam(transfer_.address + transfer_.accepted, transfer_.taken);
    transfer_.taken.clear();
    transfer_.accepted = transfer_.position;
    SendLine("OK");
    if (transfer_.position == transfer_.count) {
        Note("wrote " + std::to_string(transfer_.count) + " bytes to " + Hex8(transfer_.address));
        phase_ = Phase::Commands;
    }
}

void IspRom::BeginRead(uint32_t address, uint32_t count)
{
    transfer_ = Transfer{};
    transfer_.address = address;
    transfer_.count = count;
    SendReadBlock();
}

void IspRom::SendReadBlock()
{
    std::string text;
    uint32_t sum = 0;
    // Starting from accepted makes a RESEND replay the same block, since accepted moves forward
    // only on OK.
    transfer_.position = transfer_.accepted;
    for (size_t lines = 0; lines < kLinesPerChecksum && transfer_.position < transfer_.count; ++lines) {
        uint32_t n = std::min<uint32_t>(kUuLineBytes, transfer_.count - transfer_.position);
        std::string bytes = memory_.Read(transfer_.address + transfer_.position, n);
        for (unsigned char c : bytes)
            sum += c;
        text += UuEncode(bytes) + "\r\n";
        transfer_.position += n;
    }
    text += std::to_string(sum) + "\r\n";
    // The phase is set before sending so the host's acknowledgement is read as OK or RESEND.
    phase_ = Phase::ReadAck;
    Send(text);
}

void IspRom::ReadAck(const std::string& line)
{
    if (line == "OK") {
        transfer_.accepted = transfer_.position;
        if (transfer_.position == transfer_.count) {
            Note("read " + std::to_string(transfer_.count) + " bytes from " + Hex8(transfer_.address));
            phase_ = Phase::Commands;
        } else {
            SendReadBlock();
        }
    } else if (line == "RESEND") {
        Note("read block resent");
        SendReadBlock();
    } else {
        Note("read ended by " + bootrom::Printable(line));
        phase_ = Phase::Commands;
    }
}

void IspRom::Start(const std::string& how)
{
    // The dump first: a test that saw the start finds the flash written.
    std::string error;
    // A failed dump is only noted; the chip still starts.
    if (!DumpFlash(error))
        Note(error);
    Note("go " + how);
    phase_ = Phase::Running;
}

bool IspRom::DumpFlash(std::string& error) const
{
    if (settings_.flashDump.empty())
        return true;
    std::string temp = settings_.flashDump + ".tmp";
    FILE* f = fopen(temp.c_str(), "wb");
    const std::vector<uint8_t>& flash = memory_.Flash();
    bool ok = f && fwrite(flash.data(), 1, flash.size(), f) == flash.size();
    // fclose runs whenever the file opened, even after a short write, and both must succeed.
    ok = f && fclose(f) == 0 && ok;
    // Writing under the .tmp name and renaming keeps a partly written dump from replacing the
    // previous one.
    if (!ok || rename(temp.c_str(), settings_.flashDump.c_str()) != 0) {
        error = "cannot write the flash dump " + settings_.flashDump + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace lpcrom
