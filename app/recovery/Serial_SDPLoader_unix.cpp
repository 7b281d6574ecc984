/*
 * Runs the boot ROM's serial download protocol over a POSIX serial device node. init opens the
 * line and sets it up, writeData sends each report without its id byte, and readData waits out the
 * time-out and then drains whatever has arrived. All three share the descriptor in
 * PrivateSerial_SDPLoader, so init must succeed first: before that, writeData returns -1 and
 * readData returns 0. The destructor flushes and closes the descriptor only when it is open.
 */
#include "Serial_SDPLoader.h"

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "LineEcho.h"
#include "Log.h"
#include "aTime.h"

struct PrivateSerial_SDPLoader {
    int fd = -1;   // -1 while closed
    std::string path;
    struct termios settings {};
};

Serial_SDPLoader::Serial_SDPLoader(const std::string& path) : p_(std::make_unique<PrivateSerial_SDPLoader>())
{
    p_->path = path;
}

Serial_SDPLoader::~Serial_SDPLoader()
{
    if (p_->fd >= 0) {
        tcflush(p_->fd, TCIOFLUSH);
        close(p_->fd);
    }
}

bool Serial_SDPLoader::init()
{
    // O_NONBLOCK, together with VMIN and VTIME of zero below, makes read return at once when
    // nothing is waiting. This is what lets the drain loop in readData end.
    p_->fd = open(p_->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p_->fd < 0) {
        Log::log(DEBUG_iMXSerial, "Could not open %s: %s\n", p_->path.c_str(), strerror(errno));
        return false;
    }
    if (!isatty(p_->fd) || tcgetattr(p_->fd, &p_->settings) != 0) {
        Log::log(DEBUG_iMXSerial, "%s is not a serial line\n", p_->path.c_str());
        close(p_->fd);
        p_->fd = -1;
        return false;
    }
    struct termios& t = p_->settings;
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    // Leaving out PARENB and CSTOPB gives no parity and one stop bit. CLOCAL ignores the modem
    // control lines, and CREAD turns the receiver on.
    t.c_cflag = CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(p_->fd, TCSAFLUSH, &t) != 0) {
        Log::log(DEBUG_iMXSerial, "Could not set up %s: %s\n", p_->path.c_str(), strerror(errno));
        close(p_->fd);
        p_->fd = -1;
        return false;
    }
    aTime_MSSleep(SETTLE_MS);
    tcflush(p_->fd, TCIOFLUSH);
    return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& bytes)
{
    if (p_->fd < 0 || bytes.empty())
        return -1;
    size_t length = bytes.size() - 1;
    LineEcho::Sent(bytes.data() + 1, length);
    size_t done = 0;
    // stalls counts consecutive attempts that moved no bytes, and any progress resets it. A line
    // that takes nothing for 1000 tries, 1 ms apart, fails after about a second. A report holding
    // only its id sends nothing and returns 0.
    for (int stalls = 0; done < length;) {
        ssize_t n = write(p_->fd, bytes.data() + 1 + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            stalls = 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return -1;
        if (++stalls == WRITE_STALL_TRIES) {
            Log::log(DEBUG_iMXSerial, "Serial write stalled after %zu of %zu bytes\n", done, length);
            return -1;
        }
        aTime_MSSleep(1);
    }
    return static_cast<ssize_t>(length);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& bytes, int timeoutMs)
{
    if (p_->fd < 0)
        return 0;
    if (timeoutMs > 0)
        aTime_MSSleep(static_cast<uint32_t>(timeoutMs));
    ssize_t count = 0;
    uint8_t byte;
    while (read(p_->fd, &byte, 1) == 1) {
        bytes.push_back(byte);
        ++count;
    }
    if (count > 0)
        LineEcho::Received(bytes.data() + bytes.size() - count, static_cast<size_t>(count));
    return count;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset, uint32_t& word)
{
    // Offset 0 needs 8 bytes and takes bytes 4 to 7; offset 15 needs 68 bytes and takes bytes 19
    // to 22. The word is OR-ed in, not assigned, so the caller must zero it first.
    if (offset > MAX_OFFSET || bytes.size() < 4 * (offset + 2))
        return false;
    for (size_t i = 0; i < 4; ++i)
        word |= uint32_t{bytes[offset + 4 + i]} << (8 * i);
    return true;
}
