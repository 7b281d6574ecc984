/*
 * Builds, writes and checks the two-block test image. The loader and each firmware block are
 * birdwriter::Pattern data of a fixed length and seed, and ExpectFlashed reads a flash dump back
 * and compares the same ranges with the same patterns. Attribute reads one key from a key=value
 * file.
 */
#include "UpgradeImage.h"

#include <gtest/gtest.h>

#include "VModuleFlash.h"
#include "testsupport.h"

namespace testsupport {

std::string Text(const birdwriter::Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

birdwriter::Image TwoBlockImage(uint32_t serial, const std::string& model, uint32_t build)
{
    birdwriter::Image image;
    image.Loader(kUpgradeLoaderAddress, birdwriter::Pattern(60, 1))
        .Firmware(kUpgradeBlock1, birdwriter::Pattern(300, 2))
        .Firmware(kUpgradeBlock2, birdwriter::Pattern(100, 3))
        .Info(build, "2.17.0", serial, model);
    // A zero serial makes the image generic, recording where the serial word and string descriptor
    // lie inside block 1.
    if (serial == 0)
        image.SerialOffsets(kUpgradeSerialWord, kUpgradeDescriptor);
    return image;
}

std::string WriteImage(const std::string& path, const birdwriter::Image& image)
{
    std::string error;
    // A failure is reported through EXPECT rather than thrown, so the path comes back either way.
    EXPECT_TRUE(image.Write(path, &error)) << error;
    return path;
}

void ExpectFlashed(const std::string& dumpPath)
{
    FlashDump dump = ReadFlashDump(dumpPath);
    EXPECT_EQ(dump.flash.At(kUpgradeBlock1, 300), Text(birdwriter::Pattern(300, 2)));
    EXPECT_EQ(dump.flash.At(kUpgradeBlock2, 100), Text(birdwriter::Pattern(100, 3)));
    EXPECT_EQ(dump.loader.At(kUpgradeLoaderAddress, 60), Text(birdwriter::Pattern(60, 1)));
}

std::string Attribute(const std::string& settings, const std::string& key)
{
    // The key matches only at the start of a line followed by '='. The first match wins, and an
    // empty value returns an empty string rather than "(absent)".
    for (const std::string& line : SplitLines(ReadFile(settings)))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "(absent)";
}

}  // namespace testsupport
