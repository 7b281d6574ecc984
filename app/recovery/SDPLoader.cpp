/*
 * Talks to an iMX boot device through the SDPLoader_Interface transport it owns after setLoader.
 * Each command is a report of the COMMAND_REPORT byte, a 16-bit type, a 32-bit address, a format
 * byte and a 32-bit count, all most significant byte first, then zero-padded to MAX_COMMAND_BYTES.
 * Every public call first checks for a transport, and writeLoader and getFingerprint also check
 * that the device answers a status request. writeLoader streams an image in DATA_REPORT chunks,
 * startLoader jumps to it, and getFingerprint joins two OCOTP words into 64 bits.
 */
#include "SDPLoader.h"

#include <string>

#include "Log.h"

// Accepts only a non-null transport and only while none is held. On success it takes ownership and
// leaves the caller's pointer empty; on refusal the caller keeps it.
bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface>& transport)
{
    if (!transport || transport_)
        return false;
    transport_ = std::move(transport);
    return true;
}

int SDPLoader::init()
{
    if (!transport_)
        return STATUS_NO_TRANSPORT;
    return transport_->init() ? STATUS_OK : STATUS_INIT_FAILED;
}

// resize pads the 12 command bytes with zeros up to MAX_COMMAND_BYTES; a longer report would be
// cut to that size.
void SDPLoader::_fillCommand(std::vector<uint8_t>& report)
{
    report.resize(MAX_COMMAND_BYTES, 0);
}

void SDPLoader::_command(std::vector<uint8_t>& report, uint16_t type, uint32_t address, uint8_t format,
                         uint32_t count)
{
    // assign discards any earlier content. For example, address 0x20001234 adds the bytes 20 00 12
    // 34 after the type.
    report.assign({COMMAND_REPORT, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)});
    for (int shift = 24; shift >= 0; shift -= 8)
        report.push_back(static_cast<uint8_t>(address >> shift));
    report.push_back(format);
    for (int shift = 24; shift >= 0; shift -= 8)
        report.push_back(static_cast<uint8_t>(count >> shift));
    _fillCommand(report);
}

void SDPLoader::_createStatusPacket(std::vector<uint8_t>& report)
{
    _command(report, ERROR_STATUS, 0, 0, 0);
}

void SDPLoader::_create4ByteReadRegisterPacket(std::vector<uint8_t>& report, uint32_t address)
{
    _command(report, READ_REGISTER, address, FORMAT_32_BIT, 4);
}

void SDPLoader::_createWriteFilePacket(std::vector<uint8_t>& report, uint32_t address, uint32_t count)
{
    _command(report, WRITE_FILE, address, FORMAT_32_BIT, count);
}

void SDPLoader::_createJumpPacket(std::vector<uint8_t>& report, uint32_t address)
{
    _command(report, JUMP_ADDRESS, address, 0, 0);
}

// Any answer the transport can take a word from counts as a reply; the word's value is ignored.
bool SDPLoader::_expectResponse(const std::vector<uint8_t>& answer)
{
    uint32_t word = 0;
    return transport_->getDataFromBuffer(answer, 0, word);
}

// Unlike _expectResponse, the word must equal WRITE_COMPLETE.
bool SDPLoader::_expectSuccess(const std::vector<uint8_t>& answer)
{
    uint32_t word = 0;
    return transport_->getDataFromBuffer(answer, 0, word) && word == WRITE_COMPLETE;
}

void SDPLoader::_printBuffer(const std::vector<uint8_t>& bytes)
{
    if ((Log::package_bitmask & DEBUG_iMXSerial) == 0)
        return;
    std::string text;
    char hex[8];
    for (uint8_t byte : bytes) {
        snprintf(hex, sizeof hex, "%X ", byte);
        text += hex;
    }
    Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

// The write's result is only logged. answer is cleared first so it holds only what this read
// returns.
void SDPLoader::_exchange(const std::vector<uint8_t>& report, std::vector<uint8_t>& answer)
{
    ssize_t written = transport_->writeData(report);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written));
    _printBuffer(report);
    answer.clear();
    ssize_t read = transport_->readData(answer, READ_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
    _printBuffer(answer);
}

// The same status report is resent up to ALIVE_TRIES times; the first answer that yields a word
// ends the loop.
bool SDPLoader::_isConnectionAlive()
{
    std::vector<uint8_t> report, answer;
    _createStatusPacket(report);
    for (int attempt = 0; attempt < ALIVE_TRIES; ++attempt) {
        _exchange(report, answer);
        if (_expectResponse(answer))
            return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

// The write-file command is sent without reading a reply. Each chunk is preceded by a zero-timeout
// poll, and any bytes arriving mid-transfer abort with STATUS_TALKED_DURING_DATA.
int SDPLoader::writeLoader(std::vector<uint8_t> loader, uint32_t address)
{
    if (!transport_)
        return STATUS_NO_TRANSPORT;
    if (!_isConnectionAlive())
        return STATUS_NO_ANSWER;
    std::vector<uint8_t> report;
    _createWriteFilePacket(report, address, static_cast<uint32_t>(loader.size()));
    ssize_t result = transport_->writeData(report);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", result);
    _printBuffer(report);

    std::vector<uint8_t> answer;
    int total = 0;
    int loop = 0;
    // An empty loader skips the loop and goes straight to the final read.
    for (size_t sent = 0; sent < loader.size(); ++loop) {
        answer.clear();
        ssize_t read = transport_->readData(answer, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
        _printBuffer(answer);
        if (read > 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return STATUS_TALKED_DURING_DATA;
        }
        // With a chunk limit of 1024, a 2500-byte loader goes as 1024, 1024 and 452 bytes.
        size_t n = loader.size() - sent < MAX_WRITE_BYTES ? loader.size() - sent : MAX_WRITE_BYTES;
        report.assign(1, DATA_REPORT);
        report.insert(report.end(), loader.begin() + static_cast<std::ptrdiff_t>(sent),
                      loader.begin() + static_cast<std::ptrdiff_t>(sent + n));
        result = transport_->writeData(report);
        // sent advances even when the write fails, and a non-positive result is simply left out of
        // total.
        sent += n;
        if (result > 0)
            total += static_cast<int>(result);
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", result, total, loop,
                 static_cast<long>(sent), static_cast<ssize_t>(report.size()));
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    answer.clear();
    // The single read after the last chunk alone decides success.
    transport_->readData(answer, READ_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(answer);
    if (_expectSuccess(answer)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return STATUS_OK;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return STATUS_NOT_COMPLETE;
}

// Without a transport this returns silently. Any reply to the jump is read and discarded.
void SDPLoader::startLoader(uint32_t address)
{
    if (!transport_)
        return;
    std::vector<uint8_t> report;
    _createJumpPacket(report, address);
    ssize_t result = transport_->writeData(report);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", result);
    _printBuffer(report);
    std::vector<uint8_t> answer;
    transport_->readData(answer, READ_TIMEOUT_MS);
}

bool SDPLoader::_read_register(uint32_t address, uint32_t& word)
{
    std::vector<uint8_t> report, answer;
    _create4ByteReadRegisterPacket(report, address);
    _exchange(report, answer);
    // word is set to 0 before extraction is tried.
    word = 0;
    return transport_->getDataFromBuffer(answer, 0, word);
}

// Both words are ORed into value, so bits already set in it stay. If the second read fails, value
// still holds the CFG0 word in its low half.
int SDPLoader::getFingerprint(uint64_t& value)
{
    if (!transport_)
        return STATUS_NO_TRANSPORT;
    if (!_isConnectionAlive())
        return STATUS_NO_ANSWER;
    uint32_t word = 0;
    if (!_read_register(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET, word))
        return STATUS_NO_VALUE;
    value |= word;
    if (!_read_register(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET, word))
        return STATUS_NO_VALUE;
    value |= uint64_t{word} << 32;
    return STATUS_OK;
}
