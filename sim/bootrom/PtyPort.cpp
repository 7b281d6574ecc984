#include "PtyPort.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace bootrom {

namespace {

// The timeout applies to each poll, so a write that stalls repeatedly can take longer than this in
// total.
constexpr int kWriteStallMs = 5000;

// Maps termios speed constants to bit/s; a speed not listed here reads as 0.
const struct {
    speed_t speed;
    uint32_t rate;
} kRates[] = {
    {B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
    {B38400, 38400},   {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
    {B921600, 921600},
};

}  // namespace

PtyPort::~PtyPort()
{
    // link_ is set only once Open has made the link, so only that link is ever removed.
    if (!link_.empty())
        unlink(link_.c_str());
    if (slave_ >= 0)
        close(slave_);
    if (master_ >= 0)
        close(master_);
}

bool PtyPort::Open(const std::string& linkPath, std::string& error)
{
    char name[256] = "";
    struct termios raw;
    memset(&raw, 0, sizeof raw);
    cfmakeraw(&raw);
    // Starts from a zeroed raw setting, then turns the receiver on and ignores the modem lines.
    raw.c_cflag |= CREAD | CLOCAL;
    cfsetispeed(&raw, B115200);
    cfsetospeed(&raw, B115200);
    // openpty writes the slave's name into name.
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
        return false;
    }
    // A nonblocking master lets Read return when the host has written nothing. On failure,
    // descriptors already opened stay in the members and the destructor closes them.
    if (fcntl(master_, F_SETFL, O_NONBLOCK) != 0 || fcntl(master_, F_SETFD, FD_CLOEXEC) != 0 ||
        fcntl(slave_, F_SETFD, FD_CLOEXEC) != 0) {
        error = std::string("cannot set up the pseudo-terminal: ") + strerror(errno);
        return false;
    }
    path_ = name;
    if (!linkPath.empty()) {
        // Whatever already sits at the link path is removed first.
        unlink(linkPath.c_str());
        // If the link fails, path_ keeps the slave's name and link_ stays empty.
        if (symlink(name, linkPath.c_str()) != 0) {
            error = "cannot link " + linkPath + " to " + name + ": " + strerror(errno);
            return false;
        }
        link_ = path_ = linkPath;
    }
    return true;
}

bool PtyPort::Read(std::string& out)
{
    char buffer[4096];
    for (;;) {
        // Reads repeat until no data is left, so one call takes in everything pending.
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // End of file, EAGAIN and EIO count as nothing more to read and return true; any other
        // error returns false.
        return n == 0 || errno == EAGAIN || errno == EIO;
    }
}

bool PtyPort::Write(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // Partial writes advance done, and the rest is retried.
        ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        struct pollfd pfd = {master_, POLLOUT, 0};
        // Only when the master is full does the loop wait for room; a timeout or poll error gives
        // up, and the bytes after done are lost.
        if (poll(&pfd, 1, kWriteStallMs) <= 0)
            return false;
    }
    return true;
}

void PtyPort::DiscardInput()
{
    std::string dropped;
    // The bytes and the result are both dropped.
    Read(dropped);
}

uint32_t PtyPort::HostRate() const
{
    // On Linux the master's terminal settings are the slave's.
    struct termios settings;
    // A failing tcgetattr reads as 0, like an unlisted speed.
    if (tcgetattr(master_, &settings) != 0)
        return 0;
    speed_t speed = cfgetospeed(&settings);
    for (const auto& entry : kRates)
        if (entry.speed == speed)
            return entry.rate;
    return 0;
}

}  // namespace bootrom
