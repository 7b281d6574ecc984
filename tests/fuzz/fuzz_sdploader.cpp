// libFuzzer target for the i.MX serial download protocol loader's judging of
// the boot ROM's answers, through a scripted transport that takes its values
// from the answers the way the HID or the serial transport does. The input:
//   byte 0      bit 0: the serial transport's framing, else HID's; bits 1-2:
//               what the loader does (write a loader, read the fingerprint,
//               start a loader, check the boot ROM answers)
//   bytes 1-2   the loader's size, most significant byte first (up to 4 KiB)
//   the rest    the answers, each a length byte and that many bytes; every
//               read of the loader takes the next one (none left: nothing came)
// Whatever the answers, a loader reported written reached the boot ROM
// whole, behind a WRITE_FILE of its size, and every command was 17 bytes.

#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzLog.h"
#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"

namespace {

typedef std::vector<uint8_t> Bytes;

enum Operation { WRITE_LOADER, GET_FINGERPRINT, START_LOADER, IS_ALIVE };
const uint32_t LOAD_ADDRESS = 0x20000000;
const size_t MAX_LOADER = 4096;
const size_t HEADER_SIZE = 3;

// Everything sent, kept by the scripted transport for the target to check.
struct Sent {
    std::vector<Bytes> reports;
};

class ScriptedRom final : public SDPLoader_Interface {
public:
    ScriptedRom(const uint8_t* answers, size_t size, std::unique_ptr<SDPLoader_Interface> framing, Sent& sent)
        : answers_(answers), size_(size), framing_(std::move(framing)), sent_(sent)
    {
    }

    bool init() override { return true; }
    ssize_t writeData(const Bytes& bytes) override
    {
        sent_.reports.push_back(bytes);
        return static_cast<ssize_t>(bytes.size());
    }
    ssize_t readData(Bytes& bytes, int) override
    {
        if (at_ == size_)
            return 0;
        size_t length = answers_[at_++];
        if (length > size_ - at_)
            length = size_ - at_;
        bytes.insert(bytes.end(), answers_ + at_, answers_ + at_ + length);
        at_ += length;
        return static_cast<ssize_t>(length);
    }
    bool getDataFromBuffer(const Bytes& bytes, size_t offset, uint32_t& word) override
    {
        return framing_->getDataFromBuffer(bytes, offset, word);
    }

private:
    const uint8_t* answers_;
    size_t size_;
    size_t at_ = 0;
    std::unique_ptr<SDPLoader_Interface> framing_;
    Sent& sent_;
};

uint32_t BigEndianWord(const Bytes& report, size_t at)
{
    return uint32_t{report[at]} << 24 | uint32_t{report[at + 1]} << 16 | uint32_t{report[at + 2]} << 8 | report[at + 3];
}

// The loader as the boot ROM received it, when a WRITE_FILE of its size
// for the load address preceded its data reports.
void CheckLoaderArrived(const Sent& sent, const Bytes& loader)
{
    size_t command = sent.reports.size();
    for (size_t i = 0; i < sent.reports.size(); ++i) {
        const Bytes& report = sent.reports[i];
        if (report[0] == SDPLoader::COMMAND_REPORT && (report[1] << 8 | report[2]) == SDPLoader::WRITE_FILE)
            command = i;
    }
    if (command == sent.reports.size())
        __builtin_trap();
    const Bytes& writeFile = sent.reports[command];
    if (BigEndianWord(writeFile, 3) != LOAD_ADDRESS || BigEndianWord(writeFile, 8) != loader.size())
        __builtin_trap();
    Bytes arrived;
    for (size_t i = command + 1; i < sent.reports.size(); ++i) {
        const Bytes& report = sent.reports[i];
        if (report[0] != SDPLoader::DATA_REPORT || report.size() > MAX_WRITE_BYTES + 1)
            __builtin_trap();
        arrived.insert(arrived.end(), report.begin() + 1, report.end());
    }
    if (arrived != loader)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzLogIntoNothing(DEBUG_iMXSerial);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < HEADER_SIZE)
        return 0;
    bool serial = data[0] & 1;
    int operation = (data[0] >> 1) & 3;
    Bytes loader((size_t(data[1]) << 8 | data[2]) % (MAX_LOADER + 1));
    for (size_t i = 0; i < loader.size(); ++i)
        loader[i] = static_cast<uint8_t>(i ^ (i >> 8));

    std::unique_ptr<SDPLoader_Interface> framing;
    if (serial)
        framing = std::make_unique<Serial_SDPLoader>("/dev/null");
    else
        framing = std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID);
    Sent sent;
    std::unique_ptr<SDPLoader_Interface> rom =
        std::make_unique<ScriptedRom>(data + HEADER_SIZE, size - HEADER_SIZE, std::move(framing), sent);
    SDPLoader sdp;
    if (!sdp.setLoader(rom) || sdp.init() != SDPLoader::STATUS_OK)
        __builtin_trap();

    uint64_t fingerprint = 0;
    switch (operation) {
    case WRITE_LOADER:
        if (sdp.writeLoader(loader, LOAD_ADDRESS) == SDPLoader::STATUS_OK)
            CheckLoaderArrived(sent, loader);
        break;
    case GET_FINGERPRINT: sdp.getFingerprint(fingerprint); break;
    case START_LOADER: sdp.startLoader(LOAD_ADDRESS); break;
    case IS_ALIVE: sdp._isConnectionAlive(); break;
    }
    for (const Bytes& report : sent.reports)
        if (report[0] == SDPLoader::COMMAND_REPORT && report.size() != MAX_COMMAND_BYTES)
            __builtin_trap();
    return 0;
}
