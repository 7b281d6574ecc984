// Quorvel -C -f IMAGE: the summary of a good image, warnings for scan
// mismatches, and one error line with status 1 for anything it cannot use.
// Images come from the writer's library and from its command-line tool.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "BirdWriter.h"
#include "testsupport.h"

using birdwriter::Bytes;
using birdwriter::Image;
using testsupport::RunQuorvel;
using testsupport::SplitLines;

namespace {

const std::string WRITER = std::string(QUORVEL_BINARY_DIR) + "/tools/birdwriter/birdwriter";

class CheckCommand : public ::testing::Test {
protected:
    testsupport::TempDir dir;

    // Writes the image into the test's directory and returns its path even when the write fails;
    // the failure is then reported, with the writer's error text, without stopping the test.
    std::string write(const Image& image, const std::string& name)
    {
        std::string path = dir.file(name);
        std::string error;
        EXPECT_TRUE(image.Write(path, &error)) << error;
        return path;
    }
    testsupport::ProcResult check(const std::string& path)
    {
        // Every check run also passes the test's own directory with -i, so each test starts from
        // an empty directory of its own.
        return RunQuorvel({"-C", "-f", path, "-i", dir.path()});
    }
    // Standard output without the version line.
    static std::vector<std::string> summary(const testsupport::ProcResult& r)
    {
        // SplitLines may give no lines at all; the erase is guarded, so empty output yields an
        // empty vector and the comparison fails instead of crashing.
        std::vector<std::string> lines = SplitLines(r.out);
        if (!lines.empty())
            lines.erase(lines.begin());
        return lines;
    }
};

TEST_F(CheckCommand, SummaryOfADeviceImage)
{
    std::string path = write(Image()
                                 .Loader(0x20000000, birdwriter::Pattern(40))
                                 .Firmware(0x60001000, birdwriter::Pattern(300), 5)
                                 .Info(1234, "2.10.6 release", 0x40F5849A, "Avolin"),
                             "device.bird");
    auto r = check(path);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    // Each length is the block's size as the summary counts it: the loader's 40 data bytes and the
    // firmware's 300 show as 44 and 304, four more than the data. The text after the space in the
    // version string is dropped, and the serial number is printed as eight hex digits.
    EXPECT_EQ((std::vector<std::string>{
                  "BIRD file: " + path,
                  "  Format version: 1.1",
                  "  Build:          1234",
                  "  Version:        2.10.6",
                  "  Serial number:  40F5849A",
                  "  Model:          Avolin",
                  "  Blocks:         3",
                  "    LOADER           flags 0  length         44  address 0x20000000",
                  "    FIRMWARE         flags 5  length        304  address 0x60001000",
                  "    INFO             flags 0  length         64  address -",
              }),
              summary(r));
}

TEST_F(CheckCommand, GenericRecoveryImageShowsOffsetsAndStartAddress)
{
    // The information block carries serial number 0 alongside a serial-offsets block, and the
    // summary then reports the serial as generic with both offsets. The raw block of type 9 has no
    // name and is listed as TYPE_9.
    auto r = check(write(Image()
                             .Loader(0x20000000, Bytes(16, 1))
                             .StartAddress(0x20000400)
                             .Firmware(0x60001000, Bytes(128, 2))
                             .SerialOffsets(0x60001010, 0x60001040)
                             .Info(99, "3.0", 0, "Cindrel")
                             .Raw(9, {1, 2, 3}),
                         "generic.bird"));
    EXPECT_EQ(0, r.status) << r.err;
    auto lines = summary(r);
    // Membership tests rather than a full comparison, so the order and number of the other summary
    // lines do not matter here.
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("  Serial number:  generic (serial number at 0x60001010, descriptor at 0x60001040)")) << r.out;
    EXPECT_TRUE(has("  Start address:  0x20000400")) << r.out;
    EXPECT_TRUE(has("    START_ADDRESS    flags 0  length          4  address -")) << r.out;
    EXPECT_TRUE(has("    SERIAL_OFFSETS   flags 0  length          8  address -")) << r.out;
    EXPECT_TRUE(has("    TYPE_9           flags 0  length          3  address -")) << r.out;
}

TEST_F(CheckCommand, ScanMismatchesAreWarnings)
{
    // Each case builds its own Image from this base before changing it, so one case's declared
    // count, cut or version does not reach the others.
    Image image = Image().Firmware(0x1000, Bytes(64, 3)).Info(5, "5.0", 0x1234, "Brevon");
    struct Case {
        const char* name;
        Image image;
        const char* warning;
    } cases[] = {
        {"count.bird", Image(image).DeclareCount(3), "Warning: the image declares 3 blocks but holds 2"},
        {"cut.bird", Image(image).TruncatePayload(4 + 5 + 68 + 5 + 20),
         "Warning: 25 bytes at the end of the image could not be parsed"},
        {"noinfo.bird", Image().Firmware(0x1000, Bytes(8, 1)), "Warning: the image has no information block"},
        {"v10.bird", Image(image).Version(1, 0), "Warning: format version 1.0; the local store would refuse this image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check(write(c.image, c.name));
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
        // A warning still leaves status 0 and standard error empty: it goes to standard output and
        // must fill a whole line there.
        EXPECT_NE(std::string::npos, r.out.find(std::string("\n") + c.warning + "\n")) << r.out;
    }
}

TEST_F(CheckCommand, UnusableFilesGiveOneErrorLine)
{
    // A complete, usable file; cut.bird is this file with its last 5 bytes removed.
    Bytes good = Image().Firmware(0x1000, Bytes(64, 3)).File();
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    } cases[] = {
        {"header.bird", birdwriter::Wrap({}), "Not a valid BIRD file"},
        {"plain.bird", birdwriter::Wrap(Image().Firmware(0, Bytes(8, 1)).Payload()), "Not a valid BIRD file"},
        {"cut.bird", Bytes(good.begin(), good.end() - 5), "Not a valid BIRD file"},
        {"loader.bird", Image().Loader(0x1000, Bytes(8, 1)).Info(1, "1", 1, "Avolin").File(),
         "BIRD file holds no firmware block"},
        {"zero.bird", Image().TruncatePayload(0).File(), "BIRD file holds no firmware block"},
        // Only a load address: "transferred", but not a byte would be written.
        {"address-only.bird", Image().Firmware(0x1000, {}).File(),
         "BIRD file holds a FIRMWARE block with no data to write"},
        {"empty-loader.bird", Image().Loader(0x2000, {}).Firmware(0x1000, Bytes(8, 1)).File(),
         "BIRD file holds a LOADER block with no data to write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        testsupport::WriteFile(path, std::string(c.file.begin(), c.file.end()));
        auto r = check(path);
        EXPECT_EQ(1, r.status);
        auto errors = SplitLines(r.err);
        ASSERT_EQ(1u, errors.size()) << r.err;
        // The message must begin the error line, and the path must appear somewhere in it.
        // Standard output must then hold only the version line, so no partial summary is printed
        // before the error.
        EXPECT_EQ(0u, errors[0].find(c.message)) << errors[0];
        EXPECT_NE(std::string::npos, errors[0].find(path));
        EXPECT_EQ(1u, SplitLines(r.out).size()) << "only the version line: " << r.out;
    }

    // A path that does not exist and a path that is a directory both give the same exact not-found
    // line.
    for (const std::string& path : {dir.file("absent.bird"), dir.path()}) {
        auto r = check(path);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("BIRD file not found: " + path + "\n", r.err);
    }

    // -C without -f still fails with status 1 and exactly one error line.
    auto r = RunQuorvel({"-C", "-i", dir.path()});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1u, SplitLines(r.err).size()) << r.err;
}

// A file of garbage after a valid header is refused without first claiming
// the eight times its size an image may expand to.
TEST_F(CheckCommand, AHeaderBeforeMegabytesOfZerosIsRefusedWithinTheFilesOwnSize)
{
    // 64 << 20 is 67108864 bytes, or 64 MiB. The bound below, 2 * kZeros / 1024, is 131072 KiB:
    // twice the file's size, and well under the eight times an image may expand to.
    constexpr size_t kZeros = 64 << 20;
    Bytes header = birdwriter::Wrap({});
    std::string path = dir.file("zeros.bird");
    testsupport::WriteFile(path, std::string(header.begin(), header.end()));
    // Grown as a sparse file: the peak figure of a child includes what its
    // parent had in memory when it forked.
    ASSERT_EQ(0, truncate(path.c_str(), off_t(header.size() + kZeros)));
    auto r = check(path);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1u, SplitLines(r.err).size()) << r.err;
    // peakKib is the child's peak memory use in KiB.
    EXPECT_LT(r.peakKib, long(2 * kZeros / 1024)) << "peak memory in KiB";
}

// The tool a demo script would use, end to end.
TEST_F(CheckCommand, ImagesFromTheWriterTool)
{
    std::string code = dir.file("code.bin");
    testsupport::WriteFile(code, std::string(200, 'C'));
    std::string path = dir.file("tool.bird");
    // The firmware data comes from the 200-byte file named after the @. It is listed as length
    // 204, the same four bytes above the data as the library-built firmware block.
    auto w = testsupport::Run({WRITER, "-o", path, "--loader", "0x20000000", "pattern:64",
                               "--flags", "2", "--firmware", "0x60000000", "@" + code,
                               "--serial-offsets", "0x60000010", "0x60000020",
                               "--info", "4711", "1.2.3 beta", "0", "Avolin",
                               "--scramble", "1", "2", "3", "4"});
    ASSERT_EQ(0, w.status) << w.err;
    auto r = check(path);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("  Build:          4711\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("  Version:        1.2.3\n"));
    EXPECT_NE(std::string::npos, r.out.find("    FIRMWARE         flags 2  length        204  address 0x60000000\n"));

    // A --firmware option given only an address is a usage error of the writer tool, with status
    // 2; this is distinct from the status 1 that check gives for an unusable image.
    auto bad = testsupport::Run({WRITER, "-o", path, "--firmware", "0x1000"});
    EXPECT_EQ(2, bad.status);
    EXPECT_NE(std::string::npos, bad.err.find("--firmware needs more arguments"));

    // The writer accepts these options and writes the file, but check refuses the image it
    // produces.
    auto broken = testsupport::Run({WRITER, "-o", dir.file("broken.bird"), "--format-version", "1.1",
                                    "--firmware", "0x1000", "zeros:64", "--no-compress"});
    ASSERT_EQ(0, broken.status) << broken.err;
    EXPECT_EQ(1, check(dir.file("broken.bird")).status);
}

}  // namespace
