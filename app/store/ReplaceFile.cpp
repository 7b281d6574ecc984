#include "ReplaceFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int CREATE_ATTEMPTS = 16;
constexpr const char* TEMPORARY_MARK = ".tmp-";

// The temporaries being written, for the signal handler. Plain arrays and
// atomics only: the handler may read them at any moment, and all it may do
// is unlink. A slot is FREE, being FILLED, or READY to be removed.
enum : int { SLOT_FREE = 0, SLOT_FILLED = 1, SLOT_READY = 2 };
constexpr int TEMPORARY_SLOTS = 8;
struct PendingTemporary {
    std::atomic<int> state{SLOT_FREE};
    char path[PATH_MAX];
};
PendingTemporary g_pending[TEMPORARY_SLOTS];
const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The slot that now holds the path, or -1 when all are taken (the write
// still goes ahead; only the cleanup on a signal is lost).
int _register_temporary(const std::string& path)
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < TEMPORARY_SLOTS; ++i) {
        int expected = SLOT_FREE;
        if (g_pending[i].state.compare_exchange_strong(expected, SLOT_FILLED)) {
            memcpy(g_pending[i].path, path.c_str(), path.size() + 1);
            g_pending[i].state.store(SLOT_READY);
            return i;
        }
    }
    return -1;
}

void _release_temporary(int slot)
{
    if (slot >= 0)
        g_pending[slot].state.store(SLOT_FREE);
}

void _remove_pending_and_die(int signalNumber)
{
    for (PendingTemporary& pending : g_pending)
        if (pending.state.load() == SLOT_READY)
            unlink(pending.path);
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

// The process id in a temporary's name ".NAME.tmp-PID-N"; 0 when the name
// is no temporary of ours.
pid_t _temporary_owner(const char* name)
{
    if (name[0] != '.')
        return 0;
    const char* mark = strstr(name, TEMPORARY_MARK);
    const char* next;
    while (mark && (next = strstr(mark + 1, TEMPORARY_MARK)))
        mark = next;  // the name itself may contain the mark
    if (!mark)
        return 0;
    char* end = nullptr;
    errno = 0;
    long pid = strtol(mark + strlen(TEMPORARY_MARK), &end, 10);
    if (errno != 0 || pid <= 0 || *end != '-' || end[1] == '\0')
        return 0;
    for (const char* digit = end + 1; *digit; ++digit)
        if (*digit < '0' || *digit > '9')
            return 0;
    return pid_t(pid);
}

std::string _directory_of(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string _name_of(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A hidden name next to the target, unique within this process and among
// processes; O_EXCL guards against anything left over by a crash.
int _create_temporary(const std::string& path, mode_t mode, std::string* tempPath)
{
    static std::atomic<unsigned> counter{0};
    std::string base = _directory_of(path) + "/." + _name_of(path) + TEMPORARY_MARK + std::to_string(getpid()) + "-";
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        *tempPath = base + std::to_string(counter++);
        int fd = open(tempPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool _write_all(int fd, const unsigned char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        length -= size_t(n);
    }
    return true;
}

// Makes the rename itself durable; a failure here loses nothing already
// written, so it is not reported.
void _sync_directory(const std::string& path)
{
    int fd = open(_directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

aErr _fail(aErr err, int error, int* sysError)
{
    if (sysError)
        *sysError = error;
    return err;
}

}  // namespace

aErr ReplaceFile(const std::string& path, const void* data, size_t length, int* sysError)
{
    if (sysError)
        *sysError = 0;
    if (path.empty() || (!data && length > 0))
        return _fail(aErrNotFound, EINVAL, sysError);

    // Renaming would replace what a plain open for writing refuses: a
    // directory or a file we may not write.
    struct stat existing;
    bool exists = stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return _fail(aErrNotFound, S_ISDIR(existing.st_mode) ? EISDIR : EINVAL, sysError);
    if (exists && access(path.c_str(), W_OK) != 0)
        return _fail(aErrNotFound, errno, sysError);

    std::string tempPath;
    int fd = _create_temporary(path, exists ? (existing.st_mode & 07777) : 0666, &tempPath);
    if (fd < 0)
        return _fail(aErrNotFound, errno, sysError);
    // open() applied the umask; an existing file keeps its own bits exactly.
    if (exists)
        fchmod(fd, existing.st_mode & 07777);

    int slot = _register_temporary(tempPath);
    int error = 0;
    if (!_write_all(fd, static_cast<const unsigned char*>(data), length) || fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(tempPath.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0)
        unlink(tempPath.c_str());
    _release_temporary(slot);
    if (error != 0)
        return _fail(aErrWrite, error, sysError);
    _sync_directory(path);
    return aErrNone;
}

void InstallReplaceFileSignalCleanup()
{
    struct sigaction action {};
    action.sa_handler = _remove_pending_and_die;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : CLEANUP_SIGNALS)
        sigaddset(&action.sa_mask, signalNumber);
    for (int signalNumber : CLEANUP_SIGNALS)
        sigaction(signalNumber, &action, nullptr);
    signal(SIGXFSZ, SIG_IGN);
}

int RemoveStaleTemporaries(const std::string& directory)
{
    DIR* dir = opendir(directory.c_str());
    if (!dir)
        return 0;
    int removed = 0;
    while (const struct dirent* entry = readdir(dir)) {
        pid_t owner = _temporary_owner(entry->d_name);
        if (owner == 0 || owner == getpid() || kill(owner, 0) == 0 || errno != ESRCH)
            continue;
        if (unlinkat(dirfd(dir), entry->d_name, 0) == 0)
            ++removed;
    }
    closedir(dir);
    return removed;
}
