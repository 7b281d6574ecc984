#ifndef IMXROM_SDPPORTS_H
#define IMXROM_SDPPORTS_H

// The two ways a host reaches the i.MX boot ROM. Over USB HID every report
// is one packet on the virtual HID bus: report 1 a command, report 2 data
// (the host to the ROM), report 3 the security mode (5 bytes with its id),
// report 4 the response (65 bytes). Over the UART the same bytes travel
// without report ids: 16 command bytes, then any data, and the ROM's
// answers as they are.

#include <chrono>
#include <string>

#include "ImxSettings.h"
#include "LinePacer.h"
#include "PtyPort.h"
#include "RomRecord.h"
#include "SdpRom.h"

namespace imxrom {

inline constexpr size_t kResponseReport = 64;
inline constexpr uint8_t kCommandReport = 1;
inline constexpr uint8_t kDataReport = 2;
inline constexpr uint8_t kSecurityReport = 3;
inline constexpr uint8_t kResponseReportId = 4;

class HidSdpPort final : public SdpPort {
public:
    HidSdpPort(const ImxSettings& settings, SdpRom& rom, bootrom::RomRecord& record)
        : settings_(settings), rom_(rom), record_(record)
    {
    }
    ~HidSdpPort() override;

    bool Open(std::string& error);
    int ListenFd() const { return listener_; }
    int ConnectionFd() const { return connection_; }
    // The host opened the device (one handle at a time: a new one replaces the old).
    void Accept();
    // A report from the host, or its close.
    void Receive();

    void SendSecurity(uint32_t mode) override;
    void SendResponse(const std::string& bytes) override;
    void Leave() override;
    void Return() override;

private:
    void Send(const std::string& report);
    void Disconnect();

    const ImxSettings& settings_;
    SdpRom& rom_;
    bootrom::RomRecord& record_;
    int listener_ = -1;
    int connection_ = -1;
};

class SerialSdpPort final : public SdpPort {
public:
    using Clock = std::chrono::steady_clock;
    // A command cut short this long ago is dropped: the ROM starts a new
    // one with the next byte (a host that gave up mid-command, or a probe
    // of another protocol, does not shift every later command).
    static constexpr std::chrono::milliseconds kCommandGap{50};

    SerialSdpPort(const ImxSettings& settings, SdpRom& rom, bootrom::RomRecord& record)
        : settings_(settings), rom_(rom), record_(record), pacer_(settings.pace)
    {
    }

    bool Open(std::string& error) { return port_.Open(settings_.link, error); }
    const std::string& Path() const { return port_.Path(); }
    int Fd() const { return port_.Fd(); }
    // False once the pseudo-terminal failed.
    bool Receive();
    // Milliseconds until a partial command goes stale; -1 with none.
    int PollTimeout() const;
    void DropStaleCommand();

    void SendSecurity(uint32_t mode) override;
    void SendResponse(const std::string& bytes) override;
    void Leave() override {}
    void Return() override {}

private:
    void Send(const std::string& bytes);

    const ImxSettings& settings_;
    SdpRom& rom_;
    bootrom::RomRecord& record_;
    bootrom::PtyPort port_;
    bootrom::LinePacer pacer_;
    std::string pending_;
    Clock::time_point lastByte_;
};

}  // namespace imxrom

#endif
