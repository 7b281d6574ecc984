#ifndef QUORVEL_FILELOCK_H
#define QUORVEL_FILELOCK_H

// An exclusive flock(2) on an open descriptor for as long as the object
// lives, so that runs in parallel take turns on one store file. Advisory:
// it orders only those that take it too. Waits as long as another run holds
// the lock; a signal does not end the wait.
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

#endif
