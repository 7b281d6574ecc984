/*
 * Reads a ".bird" image into memory: a 6-byte header (big-endian signature word and 16-bit
 * version) followed by a zlib stream, which is inflated into `buffer` and then cut into blocks
 * whose `data` pointers point into that buffer. Load drives the steps in order (reset, read,
 * DecompressData, ScanBlocks, FindSerialNumberOffsets), and every accessor afterwards reads the
 * blocks. ReplaceSerialNumber and DecodeFirmwareBlocks change the buffer in place through those
 * same pointers. Anything that clears or refills `buffer` makes earlier BirdBlock copies dangle,
 * so the blocks are always cleared together with it.
 */
#include "BirdFile.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "Log.h"
#include "aFile.h"

namespace {

// Reads four bytes big-endian, as the image's own fields are stored; for example 00 00 01 02 gives
// 258.
uint32_t _get_int(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Reads two bytes big-endian, widened to 32 bits; for example 01 01 gives 0x0101.
uint32_t _get_short(const uint8_t* p)
{
    return (uint32_t(p[0]) << 8) | uint32_t(p[1]);
}

// Patched words are little-endian, unlike the image's own fields.
uint32_t _get_le(const uint8_t* p)
{
    // For example 78 56 34 12 gives 0x12345678.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The inverse of _get_le, low byte first, so a value written here reads back unchanged through
// _get_le.
void _put_le(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(value >> (8 * i));
}

// Only these two block types begin with a 4-byte load address ahead of their payload.
bool _has_address(uint8_t type)
{
    return type == BirdFile::BLOCK_TYPE_LOADER || type == BirdFile::BLOCK_TYPE_FIRMWARE;
}

// Pointer to `span` bytes at `target` inside the block's payload, or null.
// 64-bit arithmetic: addresses near 4 GiB must not wrap into range.
uint8_t* _payload_span(const BirdBlock& block, uint32_t target, size_t span)
{
    uint64_t start = block.address;
    uint64_t end = start + block.payloadLength();
    // The target is a load address, not an offset. For example, with address 0x1000 and a payload
    // of 0x100 bytes, target 0x10FC with span 4 ends exactly at 0x1100 and fits, while 0x10FD does
    // not.
    if (target < start || uint64_t(target) + span > end)
        return nullptr;
    // The +4 skips the block's own address word, and target minus address is the offset into the
    // payload.
    return block.data + 4 + (target - block.address);
}

}  // namespace

// Out-of-class definitions of the constexpr arrays, which a build before C++17 needs if the arrays
// are odr-used.
constexpr char BirdFile::BIRD_FILE_SIGNATURE[5];
constexpr uint8_t BirdFile::BIRD_FILE_VERSION[2];

BirdFile::BirdFile(const std::string& filePath) : path(filePath)
{
    // Turns Load's false into the exception, so a constructed object always holds a loaded image.
    if (!Load())
        throw std::runtime_error("Failed to load bird data");
}

// Returns every field except `path` to its default, so Load can run again on the same object.
// Clearing `buffer` invalidates any BirdBlock copied out before.
void BirdFile::reset()
{
    signature = 0;
    version = 0;
    checksum = 0;
    blockCount = 0;
    blocks.clear();
    hasSerialOffsets = false;
    serialNumberOffset = 0;
    descriptorOffset = 0;
    buffer.clear();
    bufferSize = 0;
    declaredBlockCount = 0;
    unparsedBytes = 0;
}

bool BirdFile::Load()
{
    // Resetting first means a failed load leaves an empty object rather than the previous image.
    reset();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
    if (!aFile_Exists(path.c_str())) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
        return false;
    }
    aFileRef file = aFile_Open(path.c_str(), aFileModeRead);
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
        return false;
    }
    size_t size = 0;
    aErr err = aFile_GetSize(file, &size);
    if (err != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", err, path.c_str());
        aFile_Close(&file);
        return false;
    }
    // The lookup below runs even after a failure. The blocks are empty then, so `hasSerialOffsets`
    // stays false.
    bool loaded = loadContents(size, file);
    if (FindBlocks(BLOCK_TYPE_SERIAL_OFFSETS).size() > 0) {
        hasSerialOffsets = true;
        FindSerialNumberOffsets();
    }
    // The file is closed on both the success and the failure path of loadContents.
    aFile_Close(&file);
    return loaded;
}

bool BirdFile::loadContents(size_t size, aFileRecord* file)
{
    std::vector<uint8_t> contents;
    try {
        // A size too large to allocate turns into a logged failure rather than an exception.
        contents.resize(size);
    } catch (const std::bad_alloc&) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", aErrMemory, path.c_str());
        return false;
    }
    size_t got = 0;
    // An empty file skips the read; `got` stays 0, which equals `size`, and DecompressData then
    // rejects the empty stream.
    if (size > 0) {
        aErr err = aFile_Read(file, contents.data(), size, &got);
        if (err != aErrNone) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", err, path.c_str());
            return false;
        }
    }
    if (got < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                 path.c_str(), got, size);
        return false;
    }
    // The signature and version are only recorded here; IsStoreHeader is the check VerifyFile
    // applies. A file of exactly HEADER_SIZE bytes keeps both at 0 and hands DecompressData a
    // length of 0, which fails.
    if (size > HEADER_SIZE) {
        signature = _get_int(contents.data());
        version = _get_short(contents.data() + 4);
    }
    size_t compressed = size > HEADER_SIZE ? size - HEADER_SIZE : 0;
    if (!DecompressData(contents.data() + (size > HEADER_SIZE ? HEADER_SIZE : 0), compressed))
        return false;
    // The scan's result is not used: an image with a block-count or size mismatch still loads, and
    // only `declaredBlockCount` and `unparsedBytes` show it.
    ScanBlocks(buffer.data(), bufferSize);
    FindSerialNumberOffsets();
    return true;
}

bool BirdFile::VerifyFile(const std::string& filePath)
{
    // Only a regular file: opening a FIFO left in the store would wait for a
    // writer that never comes.
    struct stat info;
    if (stat(filePath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - not a regular file: '%s'\n", filePath.c_str());
        return false;
    }
    aFileRef file = aFile_Open(filePath.c_str(), aFileModeRead);
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", filePath.c_str());
        return false;
    }
    uint8_t header[HEADER_SIZE];
    size_t got = 0;
    aErr err = aFile_Read(file, header, sizeof header, &got);
    aFile_Close(&file);
    // Needs exactly HEADER_SIZE bytes, so a file shorter than the header fails without any
    // decompression being tried.
    return err == aErrNone && got == sizeof header && IsStoreHeader(_get_int(header), _get_short(header + 4));
}

bool BirdFile::IsStoreHeader(uint32_t signature, uint32_t version)
{
    // Both bytes of the version must be nonzero: 0x0101 passes, while 0x0100 and 0x0001 fail.
    return signature == BIRD_FILE_SIGNATURE_WORD && (version >> 8 & 0xFF) != 0 && (version & 0xFF) != 0;
}

namespace {

// Inflates into a buffer that grows with what the stream really produces, up
// to `limit` bytes: the uncompressed size is not recorded, and allocating the
// whole limit first would let a file of garbage claim eight times its size
// before it is found to be no image. Returns zlib's result the way
// uncompress() reports it (Z_BUF_ERROR when the output passes the limit,
// Z_DATA_ERROR for a stream cut short).
int _inflate_bounded(const uint8_t* compressed, size_t length, size_t limit, std::vector<uint8_t>& out)
{
    // Zero-initialised, so zalloc and zfree are null and zlib uses its default allocator.
    // inflateInit expects a zlib-wrapped stream, not raw deflate.
    z_stream stream{};
    stream.next_in = const_cast<Bytef*>(compressed);
    // DecompressData keeps `length` times EXPANSION_LIMIT within UINT32_MAX, so `length` fits a
    // uInt.
    stream.avail_in = uInt(length);
    int result = inflateInit(&stream);
    if (result != Z_OK)
        return result;
    size_t produced = 0;
    // Start small and double: the buffer grows only as far as real output
    // needs, at the cost of a few copies for a large image.
    constexpr size_t FIRST_CAPACITY = 64 * 1024;
    size_t capacity = std::min(limit, FIRST_CAPACITY);
    try {
        do {
            // Grows only when the last call filled the buffer. For example, with a limit of 80 KiB
            // the capacity goes 64 KiB, then min(80, 128) = 80 KiB, and stays there.
            if (produced == capacity && capacity < limit)
                capacity = std::min(limit, capacity * 2);
            // This resize can throw bad_alloc, which the catch below maps to Z_MEM_ERROR.
            out.resize(capacity);
            // At the limit this still runs once with no room: a stream whose
            // output fits exactly may have only its trailer left.
            stream.next_out = out.data() + produced;
            stream.avail_out = uInt(capacity - produced);
            result = inflate(&stream, Z_NO_FLUSH);
            // Counts output from the capacity and the room left, because `next_out` was set past
            // the bytes already produced.
            produced = capacity - stream.avail_out;
        } while (result == Z_OK);
    } catch (const std::bad_alloc&) {
        result = Z_MEM_ERROR;
    }
    // Runs on every path after a successful inflateInit, including the bad_alloc one, so zlib's
    // state is always freed.
    inflateEnd(&stream);
    if (result == Z_STREAM_END) {
        // Cuts the buffer back from its capacity to the bytes actually produced.
        out.resize(produced);
        return Z_OK;
    }
    // Z_BUF_ERROR with room left over means the input ran out. With no room left, it is left as
    // Z_BUF_ERROR, meaning the output passed the limit.
    if (result == Z_NEED_DICT || (result == Z_BUF_ERROR && stream.avail_out != 0))
        return Z_DATA_ERROR;  // the input ended before the stream did
    return result;
}

}  // namespace

bool BirdFile::DecompressData(const uint8_t* compressed, size_t length)
{
    // The blocks are cleared along with the buffer because they point into it.
    blocks.clear();
    blockCount = 0;
    bufferSize = 0;
    buffer.clear();
    int result = Z_BUF_ERROR;  // no stream at all
    // zlib counts in uInt; a stream past that (or past 32 bits of payload)
    // is no image of ours.
    size_t limit = length * EXPANSION_LIMIT;
    // The division check catches the multiplication wrapping. For example, a length of 1000 gives
    // a limit of 8000 and passes. The UINT32_MAX bound keeps `bufferSize` and zlib's uInt counters
    // from overflowing.
    if (length > 0 && limit / EXPANSION_LIMIT == length && limit <= UINT32_MAX)
        result = _inflate_bounded(compressed, length, limit, buffer);
    else if (length > 0)
        result = Z_MEM_ERROR;
    if (result != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", result);
        buffer.clear();
        // Releases the memory of a failed attempt instead of only emptying the buffer.
        buffer.shrink_to_fit();
        bufferSize = 0;
        return false;
    }
    bufferSize = uint32_t(buffer.size());
    // Must come before ScanBlocks: the reallocation may move the data that the blocks will point
    // into.
    buffer.shrink_to_fit();
    return true;
}

bool BirdFile::ScanBlocks(uint8_t* payload, uint32_t length)
{
    blockCount = 0;
    blocks.clear();
    checksum = 0;
    declaredBlockCount = 0;
    unparsedBytes = 0;
    if (!payload || length < 4) {
        // Not even the block count: nothing to account for the bytes there are.
        unparsedBytes = payload ? length : 0;
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 int(unparsedBytes));
        return false;
    }
    // Layout: a big-endian block count, then blocks of one type/flags byte, a 4-byte big-endian
    // length and the data, then a 4-byte checksum.
    declaredBlockCount = _get_int(payload);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(declaredBlockCount));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    uint8_t* p = payload + 4;
    uint32_t remaining = length - 4;
    bool cut = false;
    // At least five bytes are needed for a block header. Exactly four left is taken as the
    // checksum below.
    while (remaining > 4) {
        BirdBlock block;
        // The low 5 bits are the type and the top 3 the flags; for example 0x21 gives type 1 with
        // flags 1.
        block.type = p[0] & BIRD_FILE_TYPE_MASK;
        block.flags = uint8_t((p[0] & BIRD_FILE_FLAG_MASK) >> BIRD_FILE_FLAG_SHIFT);
        block.length = _get_int(p + 1);
        block.data = p + 5;
        // `remaining` is at least 5 here, so the subtraction cannot wrap. The length is compared
        // against the data bytes that follow the header.
        if (block.length > remaining - 5) {
            // The header counts as unparsed too, so a cut right after a
            // header still shows as a size mismatch.
            cut = true;
            break;
        }
        // A loader or firmware block shorter than 4 bytes keeps address 0.
        if (_has_address(block.type) && block.length >= 4)
            block.address = _get_int(block.data);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags, int(block.length));
        if (block.type == BLOCK_TYPE_INFO) {
            // Logs only the 16-byte fields that fit whole. %16.16s prints each one without needing
            // a terminating NUL.
            for (size_t i = 0; i < 4 && (i + 1) * INFO_FIELD_SIZE <= block.length; ++i)
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                         reinterpret_cast<const char*>(block.data + i * INFO_FIELD_SIZE));
        }
        blocks.push_back(block);
        p += 5 + block.length;
        remaining -= 5 + block.length;
        ++blockCount;
    }
    // Without a cut the loop leaves at most 4 bytes, so the checksum is read only when exactly 4
    // remain. With 1 to 3 left there is none, and those bytes count as unparsed.
    if (!cut && remaining >= 4) {
        checksum = _get_int(p);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
        remaining -= 4;
    }
    // After a cut this includes the cut block's 5-byte header and everything after it.
    unparsedBytes = remaining;
    bool clean = true;
    if (remaining != 0) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 int(remaining));
        clean = false;
    }
    if (blockCount != declaredBlockCount) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 int(blockCount), int(declaredBlockCount));
        clean = false;
    }
    return clean;
}

const BirdBlock* BirdFile::FindEmptyLoadBlock() const
{
    // payloadLength is 0 for any length from 0 to 4, so a block holding only its address counts as
    // empty too.
    for (const BirdBlock& block : blocks)
        if ((block.type == BLOCK_TYPE_LOADER || block.type == BLOCK_TYPE_FIRMWARE) && block.payloadLength() == 0)
            return &block;
    return nullptr;
}

std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const
{
    // The copies still point into `buffer` and are valid only as long as this object keeps it.
    std::vector<BirdBlock> found;
    for (const BirdBlock& block : blocks)
        if (block.type == type)
            found.push_back(block);
    return found;
}

const BirdBlock* BirdFile::infoBlock() const
{
    // Only the first info block is ever consulted.
    for (const BirdBlock& block : blocks)
        if (block.type == BLOCK_TYPE_INFO)
            return &block;
    return nullptr;
}

const char* BirdFile::infoField(size_t index) const
{
    const BirdBlock* info = infoBlock();
    // A field must fit whole. For example, a 48-byte block has fields 0 to 2, and index 3 gives
    // null.
    if (!info || (index + 1) * INFO_FIELD_SIZE > info->length)
        return nullptr;
    return reinterpret_cast<const char*>(info->data + index * INFO_FIELD_SIZE);
}

uint32_t BirdFile::GetSerialNumber() const
{
    // Field 2's first 8 characters are read as hex, for example "0001A2F3" gives 0x1A2F3. A
    // missing field or one with no hex digits gives 0, the same as serial number 0.
    const char* field = infoField(2);
    if (!field)
        return 0;
    char text[SERIAL_TEXT_LENGTH + 1] = {};
    memcpy(text, field, SERIAL_TEXT_LENGTH);
    return uint32_t(strtoul(text, nullptr, 16));
}

bool BirdFile::ValidateSerialNumber(uint32_t serialNumber) const
{
    // An image with no serial number field matches serial number 0.
    return GetSerialNumber() == serialNumber;
}

uint32_t BirdFile::GetBuild() const
{
    // Field 0 is read as decimal from its first 15 bytes. The zeroed 16-byte buffer keeps the text
    // terminated, and strtoul stops at the first non-digit.
    const char* field = infoField(0);
    if (!field)
        return 0;
    char text[INFO_FIELD_SIZE] = {};
    memcpy(text, field, INFO_FIELD_SIZE - 1);
    return uint32_t(strtoul(text, nullptr, 10));
}

std::string BirdFile::GetVersion() const
{
    const char* field = infoField(1);
    if (!field)
        return std::string();
    // Takes up to 15 bytes, ending at a NUL, then keeps what comes before the first space. For
    // example "1.4.2 beta" gives "1.4.2".
    std::string text(field, strnlen(field, INFO_FIELD_SIZE - 1));
    return text.substr(0, text.find(' '));
}

std::string BirdFile::GetModel() const
{
    const char* field = infoField(3);
    if (!field)
        return std::string();
    // Takes all 16 bytes as they are and trims only trailing spaces. A field of nothing but spaces
    // gives an empty model.
    std::string model(field, INFO_FIELD_SIZE);
    size_t end = model.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : model.substr(0, end + 1);
}

bool BirdFile::ValidateModel(const char* model) const
{
    if (!model || !infoField(3))
        return false;
    std::string stored = GetModel();
    size_t n = strlen(model);
    // A prefix match: a stored "AB12-X" matches "AB12". An empty `model` matches any image that
    // has field 3.
    if (stored.size() < n || stored.compare(0, n, model) != 0)
        return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", stored.c_str(), model);
    return true;
}

bool BirdFile::GetStartAddress(uint32_t* address) const
{
    for (const BirdBlock& block : blocks) {
        // Takes the first start-address block with at least 4 bytes, read big-endian. A null
        // `address` only tests whether one exists.
        if (block.type == BLOCK_TYPE_START_ADDRESS && block.length >= 4) {
            if (address)
                *address = _get_int(block.data);
            return true;
        }
    }
    return false;
}

bool BirdFile::FindSerialNumberOffsets()
{
    // Only the first serial offsets block is used. Without one, the offsets keep their earlier
    // values, which reset sets to 0.
    if (blockCount == 0)
        return false;
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_TYPE_SERIAL_OFFSETS)
            continue;
        // A short block has no word where its data ends: that offset is absent.
        serialNumberOffset = block.length >= 4 ? _get_int(block.data) : 0;
        descriptorOffset = block.length >= 8 ? _get_int(block.data + 4) : 0;
        Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                 int(serialNumberOffset), int(descriptorOffset));
        return true;
    }
    return false;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serialNumber)
{
    char text[SERIAL_TEXT_LENGTH + 1];
    // Eight uppercase hex digits plus the terminator fill the 9-byte buffer exactly; for example
    // 0x1A2F3 becomes "0001A2F3".
    snprintf(text, sizeof text, "%08X", serialNumber);
    bool written = false;
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_TYPE_FIRMWARE)
            continue;
        // An offset of 0 means the image gives none.
        if (serialNumberOffset != 0) {
            // Offsets are load addresses, so only firmware blocks whose payload covers all four
            // bytes are changed. Every such block is changed, not just the first.
            if (uint8_t* word = _payload_span(block, serialNumberOffset, 4)) {
                Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                         _get_le(word), serialNumber);
                _put_le(word, serialNumber);
                written = true;
            }
        }
        if (descriptorOffset != 0) {
            if (uint8_t* chars = _payload_span(block, descriptorOffset, DESCRIPTOR_SPAN)) {
                // The 8 characters go to the even bytes of the 16-byte span, one per 2-byte unit;
                // the odd bytes are left as they are.
                for (size_t i = 0; i < SERIAL_TEXT_LENGTH; ++i)
                    chars[2 * i] = uint8_t(text[i]);
                written = true;
            }
        }
    }
    // False when no firmware block covered either offset, so nothing was stamped.
    return written;
}

bool BirdFile::DecodeFirmwareBlocks(const uint32_t key[4])
{
    uint8_t bytes[KEY_SIZE];
    // Each key word is split big-endian into four of the 16 key bytes.
    for (size_t w = 0; w < 4; ++w)
        for (size_t b = 0; b < 4; ++b)
            bytes[4 * w + b] = uint8_t(key[w] >> (24 - 8 * b));
    for (BirdBlock& block : blocks) {
        if (block.type != BLOCK_TYPE_FIRMWARE || block.payloadLength() == 0)
            continue;
        // Starts after the address word, which stays as it is.
        uint8_t* p = block.data + 4;
        uint8_t previous = 0;
        for (uint32_t i = 0; i < block.payloadLength(); ++i) {
            // Each byte is XORed with the key byte at its position modulo 16 and with the previous
            // decoded byte. The key position and the chaining byte both restart at 0 for each
            // block.
            uint8_t decoded = p[i] ^ bytes[i % KEY_SIZE] ^ previous;
            p[i] = decoded;
            previous = decoded;
        }
    }
    // Returns true whatever the blocks held, including when no firmware block was changed.
    return true;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const
{
    printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    for (const BirdBlock& block : blocks) {
        if (block.type != type)
            continue;
        std::string column;
        for (uint32_t i = 0; i < block.length; ++i) {
            if (i % DUMP_LINE_BYTES == 0) {
                // Each new line first finishes the previous one with its printable column. The
                // first pass therefore prints an empty column before offset 000000.
                printf(" %s\r\n%06d: ", column.c_str(), int(i));
                column.clear();
            }
            uint8_t byte = block.data[i];
            printf("%02X ", byte);
            // Non-printable bytes show as a space in the text column.
            column += isprint(byte) ? char(byte) : ' ';
        }
        printf(" %s\n", column.c_str());
    }
    printf("\n");
    fflush(stdout);
    return true;
}

std::string BirdFile::BlockTypeName(uint8_t type)
{
    switch (type) {
    case BLOCK_TYPE_LOADER: return "LOADER";
    case BLOCK_TYPE_FIRMWARE: return "FIRMWARE";
    case BLOCK_TYPE_SERIAL_OFFSETS: return "SERIAL_OFFSETS";
    case BLOCK_TYPE_INFO: return "INFO";
    case BLOCK_TYPE_START_ADDRESS: return "START_ADDRESS";
    // For example, type 3 gives "TYPE_3".
    default: return "TYPE_" + std::to_string(type);
    }
}
