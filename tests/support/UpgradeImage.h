#ifndef QUORVEL_UPGRADE_IMAGE_H
#define QUORVEL_UPGRADE_IMAGE_H

// The firmware image the update tests transfer (a loader and two firmware
// blocks), and what a module and the store show once it went in.

#include <cstdint>
#include <string>

#include "BirdWriter.h"

namespace testsupport {

constexpr uint32_t kUpgradeLoaderAddress = 0x20000000;
constexpr uint32_t kUpgradeBlock1 = 0x10000;
constexpr uint32_t kUpgradeBlock2 = 0x11000;
// Where a generic image keeps the serial word and the string descriptor.
constexpr uint32_t kUpgradeSerialWord = kUpgradeBlock1 + 0x10;
constexpr uint32_t kUpgradeDescriptor = kUpgradeBlock1 + 0x40;

std::string Text(const birdwriter::Bytes& bytes);

// A loader of 60 bytes and two firmware blocks of 300 and 100 bytes, made
// for the serial number (0: generic, with serial offsets).
birdwriter::Image TwoBlockImage(uint32_t serial, const std::string& model = "Cindrel", uint32_t build = 42);

// Writes the image (failing the test when it cannot); the path.
std::string WriteImage(const std::string& path, const birdwriter::Image& image);

// The virtual module's flash dump holds both firmware blocks as sent, and
// its loader RAM the loader.
void ExpectFlashed(const std::string& dumpPath);

// A key's value in an attribute file, "(absent)" when it has none.
std::string Attribute(const std::string& settings, const std::string& key);

}  // namespace testsupport

#endif
