/*
 * Decodes 16-byte commands, dispatches them through FindSdpCommand, and answers through the port
 * given to SetPort, which must be set before any bytes arrive. A WRITE_FILE spans calls:
 * BeginWrite sets dataLeft_, each Data call lowers it, and EndWrite stores the bytes and sends the
 * completion. Jump hands the processor to the loader, and LoaderEnded brings it back with its RAM
 * forgotten.
 */
#include "SdpRom.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace imxrom {

namespace {

// Command calls this only after checking for 16 bytes, so at + 4 stays inside the string; bytes 01
// 02 03 04 give 0x01020304.
uint32_t LoadBE32(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

}  // namespace

std::string Hex8(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

SdpRom::SdpRom(const ImxSettings& settings, const bootrom::RomFaults& faults, bootrom::RomRecord& record,
               LoaderProcess& loader)
    : settings_(settings), faults_(faults), record_(record), loader_(loader)
{
}

void SdpRom::Command(const std::string& bytes)
{
    if (Away() || faults_.Has("silent"))
        return;
    if (bytes.size() != kCommandSize) {
        Note("command of " + std::to_string(bytes.size()) + " bytes ignored");
        return;
    }
    SdpRequest request;
    // Byte 15 is never read; a command starting 04 04 has type 0x0404.
    request.type = static_cast<uint16_t>(static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1]));
    request.address = LoadBE32(bytes, 2);
    request.format = static_cast<uint8_t>(bytes[6]);
    request.count = LoadBE32(bytes, 7);
    request.data = LoadBE32(bytes, 11);
    const SdpCommand* command = FindSdpCommand(request.type);
    char text[96];
    snprintf(text, sizeof text, "cmd %s %08X format %02X count %u", command ? command->name : "unknown",
             static_cast<unsigned>(request.address), request.format, static_cast<unsigned>(request.count));
    Note(text);
    if (!command) {
        // An unknown type gets the security mode and a failure status.
        status_ = kHabFailure;
        Answer("");
        return;
    }
    command->run(*this, request);
}

void SdpRom::Answer(const std::string& response)
{
    port_->SendSecurity(settings_.security);
    if (!response.empty())
        port_->SendResponse(response);
}

void SdpRom::AnswerWord(uint32_t word)
{
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>(word >> (8 * i));
    Answer(bytes);
}

void SdpRom::BeginWrite(uint32_t address, uint32_t count)
{
    writeAddress_ = address;
    writeCount_ = count;
    dataLeft_ = count;
    dataPieces_ = 0;
    written_.clear();
    // A zero count finishes at once by storing an empty piece, which Loaded never counts, so a
    // jump there is still refused.
    if (count == 0)
        EndWrite();
}

void SdpRom::Data(const std::string& bytes)
{
    if (Away() || faults_.Has("silent"))
        return;
    if (dataLeft_ == 0) {
        Note("data of " + std::to_string(bytes.size()) + " bytes outside WRITE_FILE ignored");
        return;
    }
    // Bytes beyond the count are dropped: a 64-byte piece with 10 left stores 10 and ends the
    // write.
    size_t taken = std::min<size_t>(bytes.size(), dataLeft_);
    written_.append(bytes, 0, taken);
    dataLeft_ -= static_cast<uint32_t>(taken);
    ++dataPieces_;
    Note("data " + std::to_string(taken) + " bytes");
    if (const auto* talk = faults_.Find("talk-during-data")) {
        uint64_t nth = 1;
        // nth is 1 by default, and a value that does not parse turns the switch off. Because data
        // must remain, the extra security mode never follows the last piece.
        if ((talk->empty() || bootrom::ParseUnsigned((*talk)[0], UINT32_MAX, nth)) && nth == dataPieces_ &&
            dataLeft_ > 0) {
            Note("security mode sent during the data (fault talk-during-data)");
            port_->SendSecurity(settings_.security);
        }
    }
    if (dataLeft_ == 0)
        EndWrite();
}

void SdpRom::EndWrite()
{
    // A second write to the same address replaces the earlier piece; pieces at other addresses
    // stay, even where they overlap.
    ram_[writeAddress_] = written_;
    uint32_t completion = kWriteComplete;
    if (const auto* wrong = faults_.Find("wrong-completion")) {
        completion = 0x12345678;
        if (!wrong->empty())
            bootrom::ParseHexWord((*wrong)[0], completion);
    }
    Note("write_file " + std::to_string(writeCount_) + " bytes to " + Hex8(writeAddress_) + " completion " +
         Hex8(completion));
    written_.clear();
    AnswerWord(completion);
}

bool SdpRom::Loaded(uint32_t address) const
{
    // Only inside a non-empty piece: a 256-byte piece at 0x20000000 covers 0x20000000 through
    // 0x200000FF.
    for (const auto& [start, bytes] : ram_)
        if (address >= start && address - start < bytes.size())
            return true;
    return false;
}

void SdpRom::Jump(uint32_t address)
{
    port_->SendSecurity(settings_.security);
    std::string usbBus = settings_.usbBus;
    if (usbBus.empty() && getenv("QUORVEL_USBBUS_DIR"))
        usbBus = getenv("QUORVEL_USBBUS_DIR");
    std::string fingerprint;
    for (uint32_t word : settings_.fingerprint)
        fingerprint += (fingerprint.empty() ? "" : ",") + Hex8(word);
    std::vector<std::string> argv = {settings_.loaderProgram, "--serial", Hex8(settings_.loaderSerial),
                                     "--tcp", "off", "--usb", "on", "--usb-bus", usbBus, "--recovery-loader",
                                     fingerprint};
    argv.insert(argv.end(), settings_.loaderArgs.begin(), settings_.loaderArgs.end());
    // Leave runs before Start so the HID device is off the bus before the loader appears. If the
    // start fails, Return puts it back and the ROM keeps answering.
    port_->Leave();
    std::string error;
    if (!loader_.Start(argv, error)) {
        Note("jump " + Hex8(address) + ": " + error);
        port_->Return();
        return;
    }
    Note("jump " + Hex8(address) + ": loader started as " + Hex8(settings_.loaderSerial));
}

void SdpRom::LoaderEnded(int status)
{
    // Loaded pieces and any unfinished write are forgotten, so a jump after the return needs a new
    // WRITE_FILE.
    ram_.clear();
    dataLeft_ = 0;
    status_ = kNoError;
    Note("loader ended with status " + std::to_string(status) + ": back in the boot ROM");
    port_->Return();
}

}  // namespace imxrom
