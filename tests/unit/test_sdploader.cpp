// The i.MX serial download protocol loader: the command reports it builds,
// how it hands a loader over (one WRITE_FILE, data reports of at most 1024
// bytes) and judges the boot ROM's answers, against a scripted boot ROM in
// the test; and how each transport takes a value from what arrived.

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes Report(std::initializer_list<uint8_t> head)
{
    Bytes report(head);
    report.resize(MAX_COMMAND_BYTES, 0);
    return report;
}

// A boot ROM answering in the UART's framing (the security mode, then a
// little-endian word), as scripted by the test.
class ScriptedRom final : public SDPLoader_Interface {
public:
    struct Script {
        bool opens = true;
        bool silent = false;
        uint32_t completion = SDPLoader::WRITE_COMPLETE;
        int talkAfterDataReport = 0;   // 0: never
        std::map<uint32_t, uint32_t> registers;
    };
    explicit ScriptedRom(Script script) : script_(std::move(script)) {}

    std::vector<Bytes> sent;

    bool init() override { return script_.opens; }
    ssize_t writeData(const Bytes& bytes) override
    {
        sent.push_back(bytes);
        if (bytes[0] == SDPLoader::COMMAND_REPORT)
            Command(bytes);
        else if (dataLeft_ > 0)
            Data(bytes.size() - 1);
        return static_cast<ssize_t>(bytes.size());
    }
    ssize_t readData(Bytes& bytes, int) override
    {
        bytes.insert(bytes.end(), pending_.begin(), pending_.end());
        ssize_t n = static_cast<ssize_t>(pending_.size());
        pending_.clear();
        return n;
    }
    bool getDataFromBuffer(const Bytes& bytes, size_t offset, uint32_t& word) override
    {
        if (bytes.size() < offset + 8)
            return false;
        for (size_t i = 0; i < 4; ++i)
            word |= uint32_t{bytes[offset + 4 + i]} << (8 * i);
        return true;
    }

private:
    void Answer(bool withWord, uint32_t word)
    {
        if (script_.silent)
            return;
        Bytes answer = {0x56, 0x78, 0x78, 0x56};
        for (int i = 0; withWord && i < 4; ++i)
            answer.push_back(static_cast<uint8_t>(word >> (8 * i)));
        pending_.insert(pending_.end(), answer.begin(), answer.end());
    }
    void Command(const Bytes& report)
    {
        uint16_t type = static_cast<uint16_t>(report[1] << 8 | report[2]);
        uint32_t address = uint32_t{report[3]} << 24 | uint32_t{report[4]} << 16 | uint32_t{report[5]} << 8 | report[6];
        uint32_t count = uint32_t{report[8]} << 24 | uint32_t{report[9]} << 16 | uint32_t{report[10]} << 8 | report[11];
        if (type == SDPLoader::ERROR_STATUS)
            Answer(true, 0xF0F0F0F0);
        else if (type == SDPLoader::READ_REGISTER && script_.registers.count(address))
            Answer(true, script_.registers[address]);
        else if (type == SDPLoader::READ_REGISTER)
            Answer(false, 0);
        else if (type == SDPLoader::WRITE_FILE)
            dataLeft_ = count, dataReports_ = 0;
        else if (type == SDPLoader::JUMP_ADDRESS)
            Answer(false, 0);
    }
    void Data(size_t n)
    {
        dataLeft_ -= n < dataLeft_ ? n : dataLeft_;
        if (++dataReports_ == script_.talkAfterDataReport)
            Answer(false, 0);
        if (dataLeft_ == 0)
            Answer(true, script_.completion);
    }

    Script script_;
    Bytes pending_;
    size_t dataLeft_ = 0;
    int dataReports_ = 0;
};

// A loader with a scripted boot ROM behind it; rom stays valid with the loader.
struct Rig {
    explicit Rig(ScriptedRom::Script script)
    {
        std::unique_ptr<SDPLoader_Interface> transport = std::make_unique<ScriptedRom>(std::move(script));
        rom = static_cast<ScriptedRom*>(transport.get());
        loader.setLoader(transport);
    }
    SDPLoader loader;
    ScriptedRom* rom = nullptr;
};

TEST(SDPLoader, CommandReportsAreSeventeenBytesMostSignificantFirst)
{
    Bytes report;
    SDPLoader::_createWriteFilePacket(report, 0x20000000, 2500);
    EXPECT_EQ(report, Report({1, 0x04, 0x04, 0x20, 0, 0, 0, 0x20, 0, 0, 0x09, 0xC4}));
    SDPLoader::_createJumpPacket(report, 0x20000400);
    EXPECT_EQ(report, Report({1, 0x0B, 0x0B, 0x20, 0, 0x04, 0}));
    SDPLoader::_create4ByteReadRegisterPacket(report, 0x401F4410);
    EXPECT_EQ(report, Report({1, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 0x04}));
    SDPLoader::_createStatusPacket(report);
    EXPECT_EQ(report, Report({1, 0x05, 0x05}));
}

TEST(SDPLoader, TakesOneTransportAndNeedsItOpen)
{
    SDPLoader empty;
    EXPECT_EQ(empty.init(), SDPLoader::STATUS_NO_TRANSPORT);
    std::unique_ptr<SDPLoader_Interface> none;
    EXPECT_FALSE(empty.setLoader(none));

    Rig rig(ScriptedRom::Script{});
    std::unique_ptr<SDPLoader_Interface> second = std::make_unique<ScriptedRom>(ScriptedRom::Script{});
    EXPECT_FALSE(rig.loader.setLoader(second));
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(rig.loader.init(), SDPLoader::STATUS_OK);

    ScriptedRom::Script closed;
    closed.opens = false;
    EXPECT_EQ(Rig(closed).loader.init(), SDPLoader::STATUS_INIT_FAILED);
}

TEST(SDPLoader, ALoaderGoesAsOneWriteFileAndDataReportsOfAtMost1024Bytes)
{
    Rig rig(ScriptedRom::Script{});
    Bytes loader(2500);
    for (size_t i = 0; i < loader.size(); ++i)
        loader[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(rig.loader.writeLoader(loader, 0x20000000), SDPLoader::STATUS_OK);

    const std::vector<Bytes>& sent = rig.rom->sent;
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], Report({1, 0x05, 0x05}));
    EXPECT_EQ(sent[1], Report({1, 0x04, 0x04, 0x20, 0, 0, 0, 0x20, 0, 0, 0x09, 0xC4}));
    std::vector<size_t> sizes;
    Bytes data;
    for (size_t i = 2; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i][0], SDPLoader::DATA_REPORT);
        sizes.push_back(sent[i].size());
        data.insert(data.end(), sent[i].begin() + 1, sent[i].end());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1025, 1025, 453}));
    EXPECT_EQ(data, loader);
}

TEST(SDPLoader, ABootRomThatDoesNotTakeTheLoaderIsReported)
{
    ScriptedRom::Script silent, wrongValue, talking;
    silent.silent = true;
    wrongValue.completion = 0x12345678;
    talking.talkAfterDataReport = 1;
    struct Case {
        const char* what;
        ScriptedRom::Script script;
        int status;
        size_t reports;   // sent in all
    } cases[] = {
        {"no answer", silent, SDPLoader::STATUS_NO_ANSWER, 5},
        {"another completion value", wrongValue, SDPLoader::STATUS_NOT_COMPLETE, 5},
        {"an answer during the data", talking, SDPLoader::STATUS_TALKED_DURING_DATA, 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.script);
        EXPECT_EQ(rig.loader.writeLoader(Bytes(2500, 7), 0x20000000), c.status);
        EXPECT_EQ(rig.rom->sent.size(), c.reports);
    }
}

TEST(SDPLoader, TheFingerprintIsTheTwoUniqueIdFuseWords)
{
    ScriptedRom::Script fuses;
    fuses.registers = {{0x401F4410, 0x89ABCDEF}, {0x401F4420, 0x01234567}};
    uint64_t value = 0;
    EXPECT_EQ(Rig(fuses).loader.getFingerprint(value), SDPLoader::STATUS_OK);
    EXPECT_EQ(value, 0x0123456789ABCDEFull);

    ScriptedRom::Script oneFuse;
    oneFuse.registers = {{0x401F4410, 1}};
    EXPECT_EQ(Rig(oneFuse).loader.getFingerprint(value), SDPLoader::STATUS_NO_VALUE);
}

TEST(SDPLoader, EachTransportTakesTheResponseWordFromItsOwnFraming)
{
    // HID: the security report (5 bytes) and the response report (65 bytes).
    HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
    Bytes answer(70, 0);
    answer[0] = 3;
    answer[5] = 4;
    answer[6] = 0x88, answer[7] = 0x77, answer[8] = 0x66, answer[9] = 0x55;
    uint32_t word = 0;
    EXPECT_TRUE(hid.getDataFromBuffer(answer, 0, word));
    EXPECT_EQ(word, 0x55667788u);
    for (size_t size : {69u, 71u}) {
        word = 0;
        EXPECT_FALSE(hid.getDataFromBuffer(Bytes(size, 1), 0, word)) << size;
    }
    EXPECT_FALSE(hid.getDataFromBuffer(answer, 16, word));

    // UART: the 4 security-mode bytes, then the response.
    Serial_SDPLoader serial("/nonexistent");
    word = 0;
    EXPECT_FALSE(serial.getDataFromBuffer(Bytes(7, 1), 0, word));
    EXPECT_TRUE(serial.getDataFromBuffer({0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88}, 0, word));
    EXPECT_EQ(word, SDPLoader::WRITE_COMPLETE);
}

// A line that takes nothing (nobody reads its other end) fails the write
// after a bounded number of 1 ms attempts instead of holding it for ever.
TEST(SDPLoader, ASerialWriteThatKeepsSendingNothingFails)
{
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    Serial_SDPLoader serial(name);
    ASSERT_TRUE(serial.init());
    Bytes report(1 + (1 << 20), 0x55);
    EXPECT_EQ(serial.writeData(report), -1);
    close(slave);
    close(master);
}

}  // namespace
