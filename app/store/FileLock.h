#ifndef QUORVEL_FILELOCK_H
#define QUORVEL_FILELOCK_H

#include <string>

// Exclusive flock(2) locks, so that runs in parallel take turns on one store
// file. Advisory: they order only those that take them too. Each waits as
// long as another run holds the lock; a signal does not end the wait.

// A lock on a descriptor the caller opened, for as long as the object lives.
class FileLock {
public:
    // The descriptor stays the caller's; it must outlive the lock.
    explicit FileLock(int fd);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // False when the lock could not be taken (errno says why).
    bool locked() const { return locked_; }

private:
    int fd_;
    bool locked_ = false;
};

// A lock on the directory that holds a file, taken while a run reads the file
// again and replaces it, so that two runs writing one device's files do not
// overwrite each other's changes. Without a directory to open nothing is
// locked (and the write that follows fails on its own).
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string& filePath);
    ~DirectoryLock();  // closing the directory releases the lock
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int fd_ = -1;
};

#endif
