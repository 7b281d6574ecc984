// The LPC in-system-programming client: its encodings and tables, and its
// dialogue with the LPC17xx boot ROM stand-in on a pseudo-terminal
// (synchronisation, identification, RAM written and read back through UU
// lines and checksums, resends, refused commands, argument checks).
// quorvel-test: serial

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BootRomProcess.h"
#include "LogCapture.h"
#include "NXPSerial.h"
#include "VModuleRecord.h"
#include "testsupport.h"

using testsupport::BootRomProcess;
using testsupport::TempDir;

namespace {

// Bytes builds a fixed pattern, seed + 7·i + i/256 cut to 8 bits (seed 1 gives 1, 8, 15, ...), so
// different seeds give different contents.
std::vector<uint8_t> Bytes(size_t count, uint8_t seed)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

TEST(NXPSerialCoding, LinesAndTablesFollowTheProtocol)
{
    // 14 bytes at 9600 bit/s give 16 ms, and a rate of 0 gives 1.
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 9600), 16u);
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 0), 1u);

    char line[64];
    uint8_t zeros[3] = {0, 0, 0};
    // Under uuencoding, '#' is the length character for 3 bytes (32 + 3), and each zero 6-bit
    // group is written as a backquote.
    EXPECT_EQ(NXPSerialClass::uuencode(line, zeros, 3), 3u);
    EXPECT_STREQ(line, "#````");
    // 45 bytes make a full line: 'M' for the length plus 60 data characters, 61 in all.
    std::vector<uint8_t> full = Bytes(45, 1);
    NXPSerialClass::uuencode(line, full.data(), full.size());
    EXPECT_EQ(strlen(line), 61u);
    EXPECT_EQ(line[0], 'M');
    uint8_t decoded[45] = {};
    EXPECT_EQ(NXPSerialClass::uudecode(decoded, sizeof decoded, line), 45u);
    EXPECT_EQ(std::vector<uint8_t>(decoded, decoded + 45), full);
    // Decoding into 44 bytes, one fewer than the line holds, yields 0.
    EXPECT_EQ(NXPSerialClass::uudecode(decoded, 44, line), 0u);

    struct {
        uint32_t count, copy;
    } copies[] = {{1, 256}, {300, 512}, {1024, 1024}, {4096, 4096}};
    for (const auto& c : copies)
        EXPECT_EQ(NXPSerialClass::CopyLength(c.count), c.copy) << c.count;
    LogCapture log(DEBUG_NXPSerial);
    EXPECT_EQ(NXPSerialClass::CopyLength(5000), 5000u);
    EXPECT_EQ(log.text(), "Copy length is too large. 5000 > 4096.\n");

    struct {
        uint32_t address, sector;
    } sectors[] = {{0x0FFF, 0}, {0x1000, 1}, {0xFFFF, 15}, {0x10000, 16}, {0x7FFFF, 29}, {0x80000, 30}};
    for (const auto& s : sectors)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(s.address), s.sector) << std::hex << s.address;

    // Result lines are looked up by number: 9 has a name, and 25 gives "Unknown error".
    EXPECT_STREQ(NXPSerialClass::GetErrorText("9\r\n"), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("25\r\n"), "Unknown error");
}

class NXPSerialDialogue : public ::testing::Test {
protected:
    void Start(const std::vector<std::string>& more = {})
    {
        // The four --serial-words are what GetDeviceID must read back; extra arguments such as
        // faults are appended after them.
        std::vector<std::string> args = {"--serial-words", "1,2,3,FFFFFFFF", "--record", record()};
        args.insert(args.end(), more.begin(), more.end());
        rom_ = std::make_unique<BootRomProcess>(BootRomProcess::LPC, args);
    }
    // Connected and synchronised at 115200 bit/s.
    void Synchronise()
    {
        ASSERT_EQ(nxp_.Connect(rom_->where().c_str(), 115200), aErrNone);
        ASSERT_EQ(nxp_.Sync(), aErrNone);
    }
    // Filters the "lpc" events of the record file down to those starting with prefix.
    std::vector<std::string> Events(const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const std::string& e : testsupport::RecordEvents(record(), "lpc"))
            if (e.rfind(prefix, 0) == 0)
                found.push_back(e);
        return found;
    }
    std::string record() const { return dir_.file("record"); }

    TempDir dir_;
    std::unique_ptr<BootRomProcess> rom_;
    NXPSerialClass nxp_;
};

TEST_F(NXPSerialDialogue, ConnectPicksTheFirstUsualRateNotBelowTheOneAsked)
{
    Start();
    struct {
        uint32_t asked, rate;
    } cases[] = {{115200, 115200}, {100000, 115200}, {1200, 2400}, {230400, 230400}, {460800, 9600}};
    for (const auto& c : cases) {
        EXPECT_EQ(nxp_.Connect(rom_->where().c_str(), c.asked), aErrNone);
        EXPECT_EQ(nxp_.BaudRate(), c.rate) << c.asked;
    }
    EXPECT_NE(nxp_.Connect(dir_.file("no-such-line").c_str(), 115200), aErrNone);
}

TEST_F(NXPSerialDialogue, SynchronisesAndReadsTheChipsIdentity)
{
    Start();
    Synchronise();
    ASSERT_EQ(nxp_.GetDeviceID(), aErrNone);
    EXPECT_EQ(std::vector<uint32_t>(nxp_.DeviceId(), nxp_.DeviceId() + 4), (std::vector<uint32_t>{1, 2, 3, 0xFFFFFFFF}));
    uint64_t part = 0;
    EXPECT_EQ(nxp_.GetPartNumber(&part), aErrNone);
    EXPECT_EQ(part, 0x26013F37u);
    uint8_t major = 0, minor = 0;
    EXPECT_EQ(nxp_.GetBootLoaderVersion(&major, &minor), aErrNone);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);
}

TEST_F(NXPSerialDialogue, RamIsWrittenAndReadBackWithEchoOnAndOff)
{
    Start();
    Synchronise();
    // Unlock is sent once before either write round.
    ASSERT_EQ(nxp_.Unlock(), aErrNone);
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo on" : "echo off");
        ASSERT_EQ(nxp_.SetEcho(echo), aErrNone);
        EXPECT_EQ(nxp_.Echo(), echo);
        size_t checksumsBefore = Events("checksum").size();
        // The two rounds use different seeds, so leftover RAM from the first round cannot make the
        // second one's compare pass.
        std::vector<uint8_t> written = Bytes(4096, echo ? 3 : 5);
        ASSERT_EQ(nxp_.Write(NXPSerialClass::WRITE_ADDRESS, 4096, written.data()), aErrNone);
        // 92 lines (91 of 45 bytes, one of 1): checksums after lines 20,
        // 40, 60, 80 and 92.
        EXPECT_EQ(Events("checksum").size() - checksumsBefore, 5u);
        std::vector<uint8_t> read(4096);
        ASSERT_EQ(nxp_.Read(NXPSerialClass::WRITE_ADDRESS, 4096, read.data()), aErrNone);
        EXPECT_EQ(read, written);
    }
}

TEST_F(NXPSerialDialogue, ArgumentsTheChipWouldRefuseAreNotSent)
{
    Start();
    Synchronise();
    uint8_t data[8] = {};
    // Commands are counted before the bad calls, so an unchanged count proves none of them reached
    // the chip. Lengths 6 and 0, a start sector above the end, and copy arguments of 0x80 or 300
    // are refused locally with aErrParam.
    size_t commands = Events("cmd").size();
    EXPECT_EQ(nxp_.Write(NXPSerialClass::WRITE_ADDRESS, 6, data), aErrParam);
    EXPECT_EQ(nxp_.Write(NXPSerialClass::WRITE_ADDRESS, 0, data), aErrParam);
    EXPECT_EQ(nxp_.Prepare(5, 3), aErrParam);
    EXPECT_EQ(nxp_.Erase(5, 3), aErrParam);
    EXPECT_EQ(nxp_.CopyToFlash(0x80, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    EXPECT_EQ(nxp_.CopyToFlash(0x100, NXPSerialClass::WRITE_ADDRESS, 300), aErrParam);
    EXPECT_EQ(Events("cmd").size(), commands);
}

TEST_F(NXPSerialDialogue, AWriteSurvivesTwoResendsAndNotAThird)
{
    // Each fault runs against its own freshly started ROM. resend:2,2 must still end in an intact
    // write, while resend:2,3 must end in aErrTimeout.
    for (const char* fault : {"resend:2,2", "resend:2,3"}) {
        SCOPED_TRACE(fault);
        Start({"--fault", fault});
        Synchronise();
        std::vector<uint8_t> written = Bytes(4096, 9);
        aErr err = nxp_.Write(NXPSerialClass::WRITE_ADDRESS, 4096, written.data());
        if (std::string(fault) == "resend:2,2") {
            EXPECT_EQ(err, aErrNone);
            std::vector<uint8_t> read(4096);
            ASSERT_EQ(nxp_.Read(NXPSerialClass::WRITE_ADDRESS, 4096, read.data()), aErrNone);
            EXPECT_EQ(read, written);
        } else {
            EXPECT_EQ(err, aErrTimeout);
        }
        // The client is disconnected and the ROM stopped before the next Start, and the record is
        // emptied so the next round's events begin fresh.
        nxp_.Disconnect();
        rom_.reset();
        testsupport::WriteFile(record(), "");
    }
}

// A result line is read as the whole number it ends with: with echo on,
// COMPARE_ERROR (10) must not pass for success because it ends in 0.
TEST_F(NXPSerialDialogue, AnyResultButZeroFailsTheCommand)
{
    Start({"--fault", "refuse:P,10", "--fault", "refuse:E,9"});
    Synchronise();
    ASSERT_TRUE(nxp_.Echo());
    // The ROM refuses Prepare with 10 and Erase with 9, and both reach the caller as aErrParam.
    EXPECT_EQ(nxp_.Prepare(0, 29), aErrParam);
    EXPECT_EQ(nxp_.Erase(0, 29), aErrParam);
    ASSERT_EQ(nxp_.SetEcho(false), aErrNone);
    EXPECT_EQ(nxp_.Prepare(0, 29), aErrParam);
    // A command the ROM does not refuse still succeeds after the refusals.
    EXPECT_EQ(nxp_.Unlock(), aErrNone);
}

TEST_F(NXPSerialDialogue, ASyncAnsweredWithoutOkFails)
{
    Start({"--fault", "wrong-sync"});
    ASSERT_EQ(nxp_.Connect(rom_->where().c_str(), 115200), aErrNone);
    // The port opens, but a sync reply without OK makes Sync return aErrIO.
    EXPECT_EQ(nxp_.Sync(), aErrIO);
}

// The boot ROM measured the rate on "?": the same commands sent at another
// rate do not reach it, which is why a recovery keeps the rate it
// synchronised at.
TEST_F(NXPSerialDialogue, AfterSyncOnlyTheSynchronisedRateReachesTheChip)
{
    Start();
    Synchronise();
    // Reconnecting at 9600 without a new Sync leaves the ROM unable to understand Unlock.
    // Returning to 115200 works again, with no Sync needed.
    ASSERT_EQ(nxp_.Connect(rom_->where().c_str(), 9600), aErrNone);
    EXPECT_NE(nxp_.Unlock(), aErrNone);
    ASSERT_EQ(nxp_.Connect(rom_->where().c_str(), 115200), aErrNone);
    EXPECT_EQ(nxp_.Unlock(), aErrNone);
}

}  // namespace
