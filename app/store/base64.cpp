/*
 * Decodes Base64 through a lookup table built at compile time. Feed decodes whole groups of four
 * straight from the text while no group is partly held, and otherwise goes character by character
 * through group_. Decoded bytes collect in a stack buffer that is handed to the sink whenever it
 * nears full and again at the end of each piece. The state in group_, held_, padded_ and failed_
 * carries across Feed calls, so Finish is asked after the last piece. base64_decode runs one
 * decoder with a sink that copies into a buffer sized from the text length.
 */
#include "base64.h"

#include <new>

namespace {

// Both markers have the top two bits set, while alphabet values stay below 64; the fast path tests
// only those bits.
constexpr uint8_t INVALID = 0xFF;
constexpr uint8_t PADDING = 0xFE;
// Output is handed on in pieces of this many bytes.
constexpr size_t OUTPUT_PIECE = 3 * 1024;

struct Table {
    uint8_t value[256];
    constexpr Table() : value()
    {
        for (int c = 0; c < 256; ++c)
            value[c] = INVALID;
        for (int i = 0; i < 26; ++i) {
            value['A' + i] = static_cast<uint8_t>(i);
            value['a' + i] = static_cast<uint8_t>(26 + i);
        }
        for (int i = 0; i < 10; ++i)
            value['0' + i] = static_cast<uint8_t>(52 + i);
        value['+'] = 62;
        value['/'] = 63;
        value['='] = PADDING;
    }
};
constexpr Table TABLE;

}  // namespace

bool Base64Decoder::Feed(const char* text, size_t length)
{
    if (failed_)
        return false;
    uint8_t out[OUTPUT_PIECE];
    size_t produced = 0;
    for (size_t i = 0; i < length; ++i) {
        // Whole groups of four plain characters, the bulk of any text, at once.
        while (held_ == 0 && !padded_ && length - i >= 4 && produced + 3 <= sizeof out) {
            const unsigned char* c = reinterpret_cast<const unsigned char*>(text + i);
            uint8_t a = TABLE.value[c[0]], b = TABLE.value[c[1]], d = TABLE.value[c[2]], e = TABLE.value[c[3]];
            // A value with either top bit set is INVALID or PADDING, since every alphabet value is
            // 0 to 63.
            if ((a | b | d | e) & 0xC0)
                break;   // padding or a refused character: character by character
            // Example: "TWFu" gives 19, 22, 5, 46, so bits is 0x4D616E and the bytes are 'M', 'a',
            // 'n'.
            uint32_t bits = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                            static_cast<uint32_t>(d) << 6 | e;
            out[produced++] = static_cast<uint8_t>(bits >> 16);
            out[produced++] = static_cast<uint8_t>(bits >> 8);
            out[produced++] = static_cast<uint8_t>(bits);
            i += 4;
        }
        // The flush leaves room for the three bytes the next group can add.
        if (produced + 3 > sizeof out) {
            sink_(out, produced);
            decoded_ += produced;
            produced = 0;
        }
        if (i >= length)
            break;
        uint8_t value = TABLE.value[static_cast<unsigned char>(text[i])];
        // Nothing may follow a group with padding; padding may only take
        // the last place of a group, or the last two.
        if (value == INVALID || padded_ || (value != PADDING && held_ >= 2 && group_[held_ - 1] == PADDING) ||
            (value == PADDING && held_ < 2)) {
            failed_ = true;
            break;
        }
        group_[held_++] = value;
        if (held_ < 4)
            continue;
        held_ = 0;
        // "TQ==" yields 1 byte and "TWE=" yields 2. Masking PADDING with 0x3F only touches bits of
        // bytes that are not emitted.
        size_t count = group_[2] == PADDING ? 1 : group_[3] == PADDING ? 2 : 3;
        // Once a group has held padding, any further character sets failed_.
        padded_ = count < 3;
        uint32_t bits = static_cast<uint32_t>(group_[0]) << 18 | static_cast<uint32_t>(group_[1]) << 12 |
                        static_cast<uint32_t>(group_[2] & 0x3F) << 6 | (group_[3] & 0x3F);
        for (size_t k = 0; k < count; ++k)
            out[produced++] = static_cast<uint8_t>(bits >> (16 - 8 * k));
        if (produced + 3 > sizeof out) {
            sink_(out, produced);
            decoded_ += produced;
            produced = 0;
        }
    }
    if (produced > 0) {
        sink_(out, produced);
        decoded_ += produced;
    }
    return !failed_;
}

bool Base64Decoder::Finish() const
{
    // Bytes left in an unfinished group make the text invalid.
    return !failed_ && held_ == 0;
}

std::unique_ptr<uint8_t[]> base64_decode(const char* text, size_t length, size_t* outLength)
{
    if (outLength)
        *outLength = 0;
    if (length % 4 != 0 || (!text && length > 0))
        return nullptr;

    // length / 4 * 3 is the most the text can decode to, and the extra byte holds the NUL.
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[length / 4 * 3 + 1]);
    if (!out)
        return nullptr;
    size_t written = 0;
    Base64Decoder decoder([&](const uint8_t* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i)
            out[written++] = bytes[i];
    });
    if (!decoder.Feed(text, length) || !decoder.Finish())
        return nullptr;
    out[written] = 0;
    if (outLength)
        *outLength = written;
    return out;
}
