/*
 * Holds flock(2) exclusive locks for an object's lifetime: FileLock on a descriptor the caller
 * owns, DirectoryLock on a directory it opens and closes itself.
 */
#include "FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool _lock_exclusive(int fd)
{
    int rc;
    do
        rc = flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace

FileLock::FileLock(int fd) : fd_(fd), locked_(_lock_exclusive(fd))
{
}

FileLock::~FileLock()
{
    if (locked_)
        flock(fd_, LOCK_UN);
}

DirectoryLock::DirectoryLock(const std::string& filePath)
{
    size_t slash = filePath.find_last_of('/');
    // "a/b.bird" gives "a", "/b.bird" gives "/", and "b.bird" gives ".".
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : filePath.substr(0, slash);
    fd_ = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0)
        _lock_exclusive(fd_);
}

DirectoryLock::~DirectoryLock()
{
    if (fd_ >= 0)
        close(fd_);
}
