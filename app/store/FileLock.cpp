#include "FileLock.h"

#include <sys/file.h>

#include <cerrno>

FileLock::FileLock(int fd) : fd_(fd)
{
    int rc;
    do
        rc = flock(fd_, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    locked_ = rc == 0;
}

FileLock::~FileLock()
{
    if (locked_)
        flock(fd_, LOCK_UN);
}
