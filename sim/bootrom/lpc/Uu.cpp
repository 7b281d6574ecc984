/*
 * Converts between raw bytes and single UU-encoded lines. UuDecode reads the byte count from the
 * first character, then takes four characters at a time, six bits each, and keeps bytes until the
 * count is reached. UuEncode does the reverse and pads the last group with zero bytes.
 */
#include "Uu.h"

namespace lpcrom {

namespace {

unsigned SixBits(char c)
{
    // Both ' ' (32) and '`' (96) give 0: 96 - 32 = 64, and 64 & 0x3F is 0.
    return static_cast<unsigned>(static_cast<unsigned char>(c) - 32) & 0x3F;
}

char Character(unsigned bits)
{
    bits &= 0x3F;
    return static_cast<char>(bits == 0 ? '`' : bits + 32);
}

}  // namespace

bool UuDecode(const std::string& line, std::string& bytes)
{
    bytes.clear();
    if (line.empty())
        return false;
    size_t count = SixBits(line[0]);
    size_t at = 1;
    while (bytes.size() < count) {
        if (at + 4 > line.size())
            return false;
        unsigned group = SixBits(line[at]) << 18 | SixBits(line[at + 1]) << 12 | SixBits(line[at + 2]) << 6 |
                         SixBits(line[at + 3]);
        at += 4;
        // The loop stops in the middle of a group once the count is reached. For example, a count
        // of 4 reads two groups and keeps only the first byte of the second.
        for (int shift = 16; shift >= 0 && bytes.size() < count; shift -= 8)
            bytes += static_cast<char>((group >> shift) & 0xFF);
    }
    return true;
}

std::string UuEncode(const std::string& bytes)
{
    std::string line(1, Character(static_cast<unsigned>(bytes.size())));
    for (size_t at = 0; at < bytes.size(); at += 3) {
        unsigned group = 0;
        for (size_t i = 0; i < 3; ++i)
            group = group << 8 | (at + i < bytes.size() ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        for (int shift = 18; shift >= 0; shift -= 6)
            line += Character(group >> shift);
    }
    return line;
}

}  // namespace lpcrom
