/*
 * Serves one host connection at a time on a background thread that either constructor starts, over
 * a loopback TCP listener or a virtual USB bus socket. Serve polls a wake pipe and either the
 * listener or the current connection, and HandleBytes cuts the byte stream into address, length
 * and data frames. The handler, the flag and the recorded frames sit under lock_, with changed_
 * signalled for each new frame. The connection descriptor sits under writeLock_, so Send, Drop and
 * the thread's replies can share it. The destructor wakes and joins the thread before closing
 * descriptors.
 */
#include "ScriptedModule.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "usbbus_control.h"

namespace testsupport {

namespace {

// First byte of the address query. The reply is this module's address with a zero length.
constexpr uint8_t kAddressQuery = 0xAD;
// First byte of route-control frames, which are kept in routeFrames_ and never reach the handler
// or requests_.
constexpr uint8_t kRouteControl = 0xAF;

}  // namespace

// The length byte is the low eight bits of data.size(). For example, address 0x05 with data
// {1,2,3} gives {05,03,01,02,03}.
FrameBytes ModuleFrame(uint8_t address, const std::vector<uint8_t>& data)
{
    // Sized up front: growing a two-byte vector by insert trips a false
    // -Warray-bounds in GCC 12 at -O2.
    FrameBytes frame(data.size() + 2);
    frame[0] = address;
    frame[1] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), frame.begin() + 2);
    return frame;
}

ScriptedModule::ScriptedModule(uint8_t address) : address_(address)
{
    // The zeroed sin_port binds port zero, so the kernel chooses the port and getsockname writes
    // it back into local.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("scripted module: cannot listen on 127.0.0.1");
    port_ = ntohs(local.sin_port);
    // The thread starts last, once listener_ and wake_ exist, since Serve polls both.
    thread_ = std::thread([this] { Serve(); });
}

ScriptedModule::ScriptedModule(uint8_t address, const UsbDevice& usb) : address_(address), usb_(usb)
{
    char name[16];
    // The serial becomes eight upper-case hex digits (0x1A2B gives 00001A2B), used both as the
    // device name and as its serial string.
    snprintf(name, sizeof name, "%08X", usb.serial);
    char device[128];
    snprintf(device, sizeof device, "serial = %s\nproduct = 0x%04X\n", name, usb.model);
    listener_ = usbbus::ListenDevice(usb.dir, name);
    if (listener_ < 0 || pipe2(wake_, O_CLOEXEC) != 0 || !usbbus::WriteDevice(usb.dir, name, device))
        throw std::runtime_error("scripted module: cannot attach to the virtual USB bus");
    thread_ = std::thread([this] { Serve(); });
}

ScriptedModule::~ScriptedModule()
{
    // Only the USB constructor fills usb_.dir, so the TCP variant skips removal.
    if (!usb_.dir.empty()) {
        char name[16];
        snprintf(name, sizeof name, "%08X", usb_.serial);
        usbbus::RemoveDevice(usb_.dir, name);
    }
    // Any byte on the wake pipe makes Serve return. The join must finish before the descriptors it
    // polls are closed.
    char stop = 1;
    (void)!write(wake_[1], &stop, 1);
    thread_.join();
    if (connection_ >= 0)
        close(connection_);
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

void ScriptedModule::OnRequest(Handler handler)
{
    std::lock_guard<std::mutex> hold(lock_);
    handler_ = std::move(handler);
}

void ScriptedModule::AnswerAddressQuery(bool on)
{
    std::lock_guard<std::mutex> hold(lock_);
    answerAddress_ = on;
}

void ScriptedModule::Send(const FrameBytes& frame)
{
    Write(frame);
}

void ScriptedModule::Drop()
{
    // The serving thread sees the end of the stream and closes the socket.
    std::lock_guard<std::mutex> hold(writeLock_);
    if (connection_ >= 0)
        shutdown(connection_, SHUT_RDWR);
}

std::vector<FrameBytes> ScriptedModule::Requests(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> hold(lock_);
    // Returns whatever is recorded when the time runs out, possibly fewer than count. A count of 0
    // returns at once.
    changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= count; });
    return requests_;
}

void ScriptedModule::ClearRequests()
{
    std::lock_guard<std::mutex> hold(lock_);
    requests_.clear();
}

std::vector<FrameBytes> ScriptedModule::RouteFrames()
{
    std::lock_guard<std::mutex> hold(lock_);
    return routeFrames_;
}

// With no host connected the frame is dropped. MSG_NOSIGNAL keeps a closed peer from raising
// SIGPIPE.
void ScriptedModule::Write(const FrameBytes& frame)
{
    std::lock_guard<std::mutex> hold(writeLock_);
    if (connection_ >= 0)
        (void)!send(connection_, frame.data(), frame.size(), MSG_NOSIGNAL);
}

void ScriptedModule::Serve()
{
    for (;;) {
        // Only one of listener and connection is polled, so while a host is connected, further
        // clients wait in the listen backlog.
        struct pollfd fds[2] = {{wake_[0], POLLIN, 0}, {connection_ >= 0 ? connection_ : listener_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // A wake ends the thread even when data is waiting.
        if (fds[0].revents)
            return;
        if (!fds[1].revents)
            continue;
        if (connection_ < 0) {
            // A failed accept4 stores -1, so the next round polls the listener again.
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard<std::mutex> hold(writeLock_);
            connection_ = fd;
            // Partial frame bytes left from the previous connection are discarded.
            pending_.clear();
            continue;
        }
        uint8_t bytes[256];
        ssize_t n = recv(connection_, bytes, sizeof bytes, 0);
        // End of stream or an error, including after Drop's shutdown, closes the connection, and
        // the listener is polled again.
        if (n <= 0) {
            std::lock_guard<std::mutex> hold(writeLock_);
            close(connection_);
            connection_ = -1;
            continue;
        }
        HandleBytes(bytes, static_cast<size_t>(n));
    }
}

void ScriptedModule::HandleBytes(const uint8_t* bytes, size_t count)
{
    pending_.insert(pending_.end(), bytes, bytes + count);
    // A frame needs its two header bytes plus the count in its length byte. For example, pending
    // {07,02,AA} waits for one more byte, while {07,00} is already whole.
    while (pending_.size() >= 2 && pending_.size() >= 2u + pending_[1]) {
        FrameBytes frame(pending_.begin(), pending_.begin() + 2 + pending_[1]);
        pending_.erase(pending_.begin(), pending_.begin() + 2 + pending_[1]);
        if (frame[0] == kRouteControl) {
            std::lock_guard<std::mutex> hold(lock_);
            routeFrames_.push_back(frame);
            continue;
        }
        Handler handler;
        bool answerAddress;
        {
            // The handler and flag are copied under lock_ and used outside it, so a handler may
            // call OnRequest, Send or Drop without deadlocking.
            std::lock_guard<std::mutex> hold(lock_);
            answerAddress = answerAddress_;
            handler = handler_;
            if (frame[0] != kAddressQuery)
                requests_.push_back(frame);
        }
        // Address queries notify too; Requests' predicate simply does not count them.
        changed_.notify_all();
        if (frame[0] == kAddressQuery) {
            if (answerAddress)
                Write({address_, 0});
            continue;
        }
        // Each reply goes out through Write separately, in the order the handler returned them.
        if (handler)
            for (const auto& reply : handler(frame))
                Write(reply);
    }
}

}  // namespace testsupport
