/*
 * Carries serial download traffic between a host and SdpRom. HidSdpPort puts a device on the
 * virtual HID bus, keeps one connection and routes report 1 to Command and report 2 to Data.
 * SerialSdpPort feeds pseudo-terminal bytes to Data while a WRITE_FILE waits for them, and
 * otherwise gathers them into 16-byte commands. Both send the ROM's answers through the SdpPort
 * calls that SdpRom makes.
 */
#include "SdpPorts.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "hidbus_control.h"

namespace imxrom {

namespace {

// Least significant byte first: 0x12345678 goes out as 78 56 34 12.
std::string Word(uint32_t word)
{
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>(word >> (8 * i));
    return bytes;
}

}  // namespace

HidSdpPort::~HidSdpPort()
{
    Disconnect();
    // Only an opened port registered a device, so only then is it removed and its socket file
    // unlinked.
    if (listener_ >= 0) {
        hidbus::RemoveDevice(settings_.hidBus, settings_.hidName);
        unlink(hidbus::SocketPath(settings_.hidBus, settings_.hidName).c_str());
        close(listener_);
    }
}

bool HidSdpPort::Open(std::string& error)
{
    listener_ = hidbus::ListenDevice(settings_.hidBus, settings_.hidName);
    if (listener_ < 0) {
        error = "cannot listen on the HID bus " + settings_.hidBus;
        return false;
    }
    Return();
    return true;
}

void HidSdpPort::Accept()
{
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    Disconnect();
    connection_ = fd;
    record_.Event("hid opened");
}

void HidSdpPort::Receive()
{
    unsigned char report[hidbus::kMaxReport];
    ssize_t n = recv(connection_, report, sizeof report, 0);
    // EAGAIN or EINTR means there is nothing yet; 0 or any other error is taken as the host
    // closing.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        record_.Event("hid closed");
        Disconnect();
        return;
    }
    // Byte 0 is the report id and the rest is the payload: a 17-byte report 1 gives the 16 command
    // bytes.
    std::string payload(reinterpret_cast<const char*>(report) + 1, static_cast<size_t>(n) - 1);
    if (report[0] == kCommandReport)
        rom_.Command(payload);
    else if (report[0] == kDataReport)
        rom_.Data(payload);
    else
        record_.Event("hid report " + std::to_string(report[0]) + " ignored");
}

void HidSdpPort::SendSecurity(uint32_t mode)
{
    Send(std::string(1, static_cast<char>(kSecurityReport)) + Word(mode));
}

void HidSdpPort::SendResponse(const std::string& bytes)
{
    std::string report(1, static_cast<char>(kResponseReportId));
    // Every response report is 65 bytes: longer answers are cut to 64, and a 4-byte status gets 60
    // zero bytes of padding.
    report += bytes.substr(0, kResponseReport);
    report.resize(1 + kResponseReport, '\0');
    Send(report);
}

void HidSdpPort::Send(const std::string& report)
{
    // MSG_NOSIGNAL keeps a vanished host from raising SIGPIPE; a failed send only leaves a record
    // event.
    if (connection_ < 0 || send(connection_, report.data(), report.size(), MSG_NOSIGNAL) < 0)
        record_.Event("hid report " + std::to_string(static_cast<unsigned char>(report[0])) + " lost: not open");
}

void HidSdpPort::Leave()
{
    hidbus::RemoveDevice(settings_.hidBus, settings_.hidName);
    Disconnect();
    record_.Event("hid detached");
}

void HidSdpPort::Return()
{
    char text[128];
    snprintf(text, sizeof text, "vendor = 0x%04X\nproduct = 0x%04X\n", kVendorId, kProductId);
    if (hidbus::WriteDevice(settings_.hidBus, settings_.hidName, text))
        record_.Event("hid attached " + settings_.hidName);
    else
        record_.Event("hid not attached: cannot write the device file");
}

void HidSdpPort::Disconnect()
{
    if (connection_ >= 0)
        close(connection_);
    connection_ = -1;
}

bool SerialSdpPort::Receive()
{
    std::string bytes;
    if (!port_.Read(bytes))
        return false;
    // While the loader runs the ROM hears nothing, so the bytes are dropped, not buffered.
    if (bytes.empty() || rom_.Away())
        return true;
    pacer_.Received(bytes.size());
    lastByte_ = Clock::now();
    size_t at = 0;
    // One read can hold the end of the data and the next command, and DataLeft is checked again on
    // each pass: 20 bytes with 4 left give 4 to Data, then 16 to Command.
    while (at < bytes.size()) {
        if (rom_.DataLeft() > 0) {
            size_t n = std::min<size_t>(bytes.size() - at, rom_.DataLeft());
            rom_.Data(bytes.substr(at, n));
            at += n;
            continue;
        }
        size_t n = std::min(bytes.size() - at, kCommandSize - pending_.size());
        pending_.append(bytes, at, n);
        at += n;
        // Only a full 16 bytes reaches Command; a partial command waits in pending_ until more
        // bytes come or kCommandGap passes.
        if (pending_.size() == kCommandSize) {
            std::string command;
            command.swap(pending_);
            rom_.Command(command);
        }
    }
    return true;
}

int SerialSdpPort::PollTimeout() const
{
    if (pending_.empty())
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastByte_ + kCommandGap - Clock::now());
    // The remainder is rounded down, so one is added to keep poll from waking just before the
    // command goes stale: 49.6 ms left gives 50.
    return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

void SerialSdpPort::DropStaleCommand()
{
    if (pending_.empty() || Clock::now() < lastByte_ + kCommandGap)
        return;
    record_.Event("partial command " + bootrom::Printable(pending_) + " dropped");
    pending_.clear();
}

void SerialSdpPort::SendSecurity(uint32_t mode)
{
    Send(Word(mode));
}

void SerialSdpPort::SendResponse(const std::string& bytes)
{
    Send(bytes);
}

void SerialSdpPort::Send(const std::string& bytes)
{
    pacer_.BeforeSending(bytes.size());
    if (!port_.Write(bytes))
        record_.Event("the host does not read: " + std::to_string(bytes.size()) + " bytes lost");
}

}  // namespace imxrom
