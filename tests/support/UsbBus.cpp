/*
 * Supports the virtual USB bus: it builds an LD_PRELOAD list that puts any ASan or TSan runtime
 * first, re-executes the test program with it, and serves one device through UsbBusDevice on a
 * background thread. The public methods set flags or queue bytes under lock_ and then write the
 * wake pipe, and Serve applies them on its next poll round, so they take effect asynchronously.
 * Received and Connections block on changed_ until their count is reached or time runs out.
 */
#include "UsbBus.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "testsupport.h"
#include "usbbus_control.h"

namespace testsupport {

namespace {


// Sanitizer runtimes this process was started with; ASan and TSan insist on
// coming first in the library list, so they go before the stand-in.
std::vector<std::string> SanitizerRuntimes()
{
    std::vector<std::string> found;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // A mapped-file line carries its path from the first slash to the end of the line.
        // Anonymous mappings have no slash and are skipped.
        size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        std::string path = line.substr(slash);
        std::string base = path.substr(path.rfind('/') + 1);
        // The prefix match catches versioned names such as libasan.so.8, and a library mapped
        // several times is listed once.
        bool runtime = base.rfind("libasan.so", 0) == 0 || base.rfind("libtsan.so", 0) == 0;
        bool known = false;
        for (const auto& f : found)
            known = known || f == path;
        if (runtime && !known)
            found.push_back(path);
    }
    return found;
}

}  // namespace

std::string UsbBusPreload()
{
    std::string preload;
    for (const auto& runtime : SanitizerRuntimes())
        preload += runtime + ":";
    // Runtimes come first, then the bus library, joined by colons. With no runtime found, the
    // value is just QUORVEL_USBBUS_LIB.
    return preload + QUORVEL_USBBUS_LIB;
}

bool UsbBusLoaded()
{
    // Searches all loaded objects for the symbol, so a non-null result means the library is
    // already in this process.
    return dlsym(RTLD_DEFAULT, "quorvel_usbbus_version") != nullptr;
}

void ReexecWithUsbBus(char** argv)
{
    if (UsbBusLoaded())
        return;
    // A non-empty mark means this is the re-executed process. If the library still did not load,
    // exiting prevents an endless exec loop.
    if (const char* mark = getenv(kUsbBusReexecMark); mark && *mark) {
        fprintf(stderr, "the virtual USB bus did not load with LD_PRELOAD=%s\n", getenv("LD_PRELOAD"));
        exit(1);
    }
    setenv(kUsbBusReexecMark, "1", 1);
    std::string preload = UsbBusPreload();
    // Anything already preloaded is kept, after the runtimes and the bus library.
    if (const char* inherited = getenv("LD_PRELOAD"); inherited && *inherited)
        preload += std::string(":") + inherited;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // execv returns only on failure. argv is reused, so the program restarts with the same
    // arguments.
    execv("/proc/self/exe", argv);
    perror("execv /proc/self/exe");
    exit(1);
}

UsbBusDevice::UsbBusDevice(const std::string& dir, const std::string& name) : dir_(dir), name_(name)
{
    listener_ = usbbus::ListenDevice(dir, name);
    // A non-blocking listener lets Serve's accept loop take every waiting claim and stop when none
    // is left instead of blocking.
    if (listener_ < 0 || fcntl(listener_, F_SETFL, O_NONBLOCK) != 0 || pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot serve virtual USB device " + name);
    // The thread starts last, once listener_ and wake_ exist.
    thread_ = std::thread(&UsbBusDevice::Serve, this);
}

UsbBusDevice::~UsbBusDevice()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // stop_ is set under lock_ before waking, so Serve sees it in the round the wake triggers.
        stop_ = true;
    }
    Wake();
    thread_.join();
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

void UsbBusDevice::Configure(const std::string& lines)
{
    if (!usbbus::WriteDevice(dir_, name_, lines))
        throw std::runtime_error("cannot write virtual USB device " + name_);
}

void UsbBusDevice::Send(const std::string& bytes)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        outgoing_ += bytes;
    }
    Wake();
}

// Returns every byte received so far, possibly fewer than count when the time runs out.
std::string UsbBusDevice::Received(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return received_.size() >= count; });
    return received_;
}

// Counts every accepted claim, including one replaced at once by a later claim in the same round.
int UsbBusDevice::Connections(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return connections_ >= count; });
    return connections_;
}

void UsbBusDevice::Disconnect()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        disconnect_ = true;
    }
    Wake();
}

std::vector<std::string> UsbBusDevice::Log() const
{
    // A missing log file gives an empty list.
    std::ifstream in(usbbus::LogPath(dir_, name_));
    return SplitLines(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

void UsbBusDevice::Wake()
{
    // Any single byte wakes Serve, which drains up to 64 bytes per round, so extra wakes cost
    // nothing.
    char c = 1;
    (void)!write(wake_[1], &c, 1);
}

void UsbBusDevice::Serve()
{
    int connection = -1;
    for (;;) {
        struct pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {connection, POLLIN, 0}};
        // The connection slot is polled only while a connection is open. A poll error simply
        // retries.
        if (poll(fds, connection >= 0 ? 3 : 2, -1) < 0)
            continue;
        bool replaced = false;   // fds[2] no longer describes the connection
        if (fds[0].revents) {
            char drain[64];
            (void)!read(wake_[0], drain, sizeof drain);
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stop_)
                break;
            // Disconnect with no connection just clears the flag, so it does not carry over to the
            // next host.
            if (disconnect_ && connection >= 0) {
                close(connection);
                connection = -1;
                replaced = true;
            }
            disconnect_ = false;
        }
        // A new claim replaces the old connection before anything is sent,
        // so bytes queued after a claim go to the host that made it.
        // Of several claims waiting, the last one is the host's current one.
        int accepted;
        while (fds[1].revents && (accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
            if (connection >= 0)
                close(connection);
            connection = accepted;
            replaced = true;
            std::lock_guard<std::mutex> guard(lock_);
            connections_++;
            changed_.notify_all();
        }
        // Only a connection that survived this round unchanged is read. End of stream or an error
        // closes it.
        if (connection >= 0 && !replaced && fds[2].revents) {
            char buf[4096];
            ssize_t n = read(connection, buf, sizeof buf);
            if (n <= 0) {
                close(connection);
                connection = -1;
            } else {
                std::lock_guard<std::mutex> guard(lock_);
                received_.append(buf, static_cast<size_t>(n));
                changed_.notify_all();
            }
        }
        // Queued bytes are taken only while a host is connected, so they wait for the next claim.
        // A failed send loses them.
        std::string toSend;
        if (connection >= 0) {
            std::lock_guard<std::mutex> guard(lock_);
            toSend.swap(outgoing_);
        }
        if (!toSend.empty())
            (void)!send(connection, toSend.data(), toSend.size(), MSG_NOSIGNAL);
    }
    // Reached only through stop_, after the loop breaks.
    if (connection >= 0)
        close(connection);
}

}  // namespace testsupport
