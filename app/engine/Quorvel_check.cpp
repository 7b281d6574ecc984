/*
 * Checks a BIRD image file for the check command. Check_BirdFile fails, with an error message, on
 * an empty path, a missing file, an image the path constructor cannot read, an image with no
 * firmware block, or one with a load block holding no data. Only after all of these pass does it
 * print the path and hand the loaded image to three local reporters in turn: identity fields, the
 * block table, and warnings that never fail the check.
 */
#include "Quorvel.h"

#include <cstdio>
#include <stdexcept>

#include "BirdFile.h"
#include "aFile.h"

namespace {

typedef QuorvelDisplayInterface Display;

// The format version is split into its high and low byte, so 0x0102 prints as 1.2. An image with
// serial offsets is generic, so the offsets are shown instead of a number. The start address line
// appears only when GetStartAddress succeeds.
void _show_identity(Display& display, const BirdFile& image)
{
    display.message(Display::LEVEL_INFO, "  Format version: %u.%u", (image.version >> 8) & 0xFF,
                    image.version & 0xFF);
    display.message(Display::LEVEL_INFO, "  Build:          %u", image.GetBuild());
    display.message(Display::LEVEL_INFO, "  Version:        %s", image.GetVersion().c_str());
    if (image.hasSerialOffsets)
        display.message(Display::LEVEL_INFO,
                        "  Serial number:  generic (serial number at 0x%08X, descriptor at 0x%08X)",
                        image.serialNumberOffset, image.descriptorOffset);
    else
        display.message(Display::LEVEL_INFO, "  Serial number:  %08X", image.GetSerialNumber());
    display.message(Display::LEVEL_INFO, "  Model:          %s", image.GetModel().c_str());
    uint32_t start = 0;
    if (image.GetStartAddress(&start))
        display.message(Display::LEVEL_INFO, "  Start address:  0x%08X", start);
}

// Only loader and firmware blocks carry a load address; other types show "-". The 16-byte buffer
// holds "0x", eight hex digits and the terminator.
void _show_blocks(Display& display, const BirdFile& image)
{
    display.message(Display::LEVEL_INFO, "  Blocks:         %u", image.blockCount);
    for (const BirdBlock& block : image.blocks) {
        bool loads = block.type == BirdFile::BLOCK_TYPE_LOADER || block.type == BirdFile::BLOCK_TYPE_FIRMWARE;
        char address[16] = "-";
        if (loads)
            snprintf(address, sizeof address, "0x%08X", block.address);
        display.message(Display::LEVEL_INFO, "    %-16s flags %u  length %10u  address %s",
                        BirdFile::BlockTypeName(block.type).c_str(), block.flags, block.length, address);
    }
}

// None of these warnings changes the check's result. The version test sits in the else branch, so
// a file without the "bird" signature gets only the signature warning.
void _show_warnings(Display& display, const BirdFile& image)
{
    if (image.blockCount != image.declaredBlockCount)
        display.message(Display::LEVEL_INFO, "Warning: the image declares %u blocks but holds %u",
                        image.declaredBlockCount, image.blockCount);
    if (image.unparsedBytes != 0)
        display.message(Display::LEVEL_INFO, "Warning: %u bytes at the end of the image could not be parsed",
                        image.unparsedBytes);
    if (image.FindBlocks(BirdFile::BLOCK_TYPE_INFO).empty())
        display.message(Display::LEVEL_INFO, "Warning: the image has no information block");
    // The update takes such a file from a path, but the store refuses it.
    if (image.signature != BirdFile::BIRD_FILE_SIGNATURE_WORD)
        display.message(Display::LEVEL_INFO, "Warning: the file does not begin with \"bird\"");
    else if (!BirdFile::IsStoreHeader(image.signature, image.version))
        display.message(Display::LEVEL_INFO,
                        "Warning: format version %u.%u; the local store would refuse this image",
                        (image.version >> 8) & 0xFF, image.version & 0xFF);
}

}  // namespace

// Loads the image the way an update does (the path constructor) and reports
// it; true only when it loads and holds something to transfer.
bool Quorvel::Check_BirdFile(const std::string& path)
{
    if (path.empty()) {
        display_.message(Display::LEVEL_ERROR, "No BIRD file given to check (use -f)");
        return false;
    }
    if (!aFile_Exists(path.c_str())) {
        display_.message(Display::LEVEL_ERROR, "BIRD file not found: %s", path.c_str());
        return false;
    }
    // Default-constructed first so that the path constructor can run inside the try block; only
    // std::runtime_error is turned into a message, and other exceptions propagate.
    BirdFile image;
    try {
        image = BirdFile(path);
    } catch (const std::runtime_error&) {
        display_.message(Display::LEVEL_ERROR, "Not a valid BIRD file (it cannot be read or decompressed): %s",
                         path.c_str());
        return false;
    }
    if (image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE).empty()) {
        display_.message(Display::LEVEL_ERROR, "BIRD file holds no firmware block: %s", path.c_str());
        return false;
    }
    // A non-null result is the offending block, and its type name goes into the message.
    if (const BirdBlock* empty = image.FindEmptyLoadBlock()) {
        display_.message(Display::LEVEL_ERROR, "BIRD file holds a %s block with no data to write: %s",
                         BirdFile::BlockTypeName(empty->type).c_str(), path.c_str());
        return false;
    }
    display_.message(Display::LEVEL_INFO, "BIRD file: %s", path.c_str());
    _show_identity(display_, image);
    _show_blocks(display_, image);
    _show_warnings(display_, image);
    // Reached only when the image loaded, holds a firmware block and has no empty load block.
    return true;
}
