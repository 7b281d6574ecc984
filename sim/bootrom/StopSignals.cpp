/*
 * Blocks SIGTERM, SIGINT and, with children, SIGCHLD, then reads them one at a time from a
 * nonblocking signalfd that a poll loop can watch.
 */
#include "StopSignals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace bootrom {

StopSignals::StopSignals(bool children)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (children)
        sigaddset(&set, SIGCHLD);
    // Blocking comes first, since an unblocked signal would take its default action instead of
    // waiting on the descriptor; if blocking fails, fd_ stays -1.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) == 0)
        fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

StopSignals::~StopSignals()
{
    if (fd_ >= 0)
        close(fd_);
}

int StopSignals::Take()
{
    struct signalfd_siginfo info;
    if (read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return 0;
    return static_cast<int>(info.ssi_signo);
}

}  // namespace bootrom
