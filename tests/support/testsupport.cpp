/*
 * Provides the helpers the tests share: a temporary directory that lives as long as its object, a
 * child-process runner, small file and text utilities, and a count of voluntary context switches
 * read from /proc. Run forks and connects three pipes to the child's standard input, output and
 * error, or a pseudo-terminal pair in place of the output pipe. The parent then polls both read
 * ends without blocking until both reach end of file or the deadline passes. Along the way it
 * reaps the child with wait4, so the exit status and peak memory come back with the collected
 * text. RunQuorvel only puts the built binary's path in front of the arguments.
 */
#include "testsupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    // Falls back to /tmp when TMPDIR is unset or empty; mkdtemp replaces the six X's with a unique
    // suffix.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/quorvel-test-XXXXXX";
    // mkdtemp rewrites the template in place, so it needs a writable NUL-terminated buffer rather
    // than the string's const data.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // The error_code overload keeps the destructor from throwing when the directory is already
    // gone or cannot be removed.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {

void setNonBlocking(int fd)
{
    // Keeps the existing flags. Non-blocking mode lets drain's read loop stop at EAGAIN once the
    // pipe is empty instead of waiting for more output.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is available; returns false at end of file.
bool drain(int fd, std::string& into)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return false;
        // An interrupted read is retried, not taken as the end of the stream.
        if (errno == EINTR)
            continue;
        // EIO is how a pty master reports that the slave side closed.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

}  // namespace

ProcResult Run(const std::vector<std::string>& argv, const RunOptions& options)
{
    int outPipe[2], errPipe[2], inPipe[2];
    int master = -1, slave = -1;
    // Standard input and error are always pipes; standard output is either a pipe or the
    // master/slave pair of a pseudo-terminal.
    if (pipe(errPipe) || pipe(inPipe))
        throw std::runtime_error("pipe failed");
    if (options.onPty) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr))
            throw std::runtime_error("openpty failed");
        // The master takes the read end's place and the slave the write end's, so the rest of Run
        // treats both cases alike.
        outPipe[0] = master;
        outPipe[1] = slave;
    } else if (pipe(outPipe)) {
        throw std::runtime_error("pipe failed");
    }

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // In the child, the three ends are moved onto descriptors 0, 1 and 2 and all six originals
        // are closed. Otherwise the parent's read ends would not see end of file when the child's
        // copies close.
        dup2(inPipe[0], STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            close(fd);
        // Exit code 126 marks a failed chdir and 127 a failed execv, so a caller can tell them
        // from the program's own status.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        // putenv keeps the pointer it is given, hence the copy. This runs after fork, so the
        // entries replace inherited names in the child only.
        for (const auto& e : options.env)
            putenv(strdup(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a path. The environment passed on is the
        // one putenv just changed.
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent closes the child's ends. Closing the write ends of output and error (the slave,
    // for a pty) is what lets end of file arrive later.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    // The whole input is written before any output is read, then the pipe is closed so the child
    // sees end of file.
    if (!options.stdinText.empty()) {
        ssize_t ignored = write(inPipe[1], options.stdinText.data(), options.stdinText.size());
        (void)ignored;
    }
    close(inPipe[1]);

    ProcResult result;
    setNonBlocking(outPipe[0]);
    setNonBlocking(errPipe[0]);
    bool outOpen = true, errOpen = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    int status = 0;
    struct rusage usage {};
    bool exited = false;
    while (outOpen || errOpen) {
        struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        // Milliseconds left until the deadline. At zero or less the child is killed, and the
        // blocking wait4 below reaps it.
        int remaining = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now()).count());
        if (remaining <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        // A pty master never reports end of file while the child lives, so
        // stop waiting on it once the child has gone.
        int n = poll(fds, 2, std::min(remaining, 100));
        // EINTR just starts the next round; any other poll error ends collection. The 100 ms cap
        // makes sure the wait4 check below runs even when there is no output.
        if (n < 0 && errno != EINTR)
            break;
        // Hang-up and error also lead to a drain, because a closed pipe can report POLLHUP without
        // POLLIN. drain returning false marks the stream closed.
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            outOpen = drain(outPipe[0], result.out);
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            errOpen = drain(errPipe[0], result.err);
        // Non-blocking reap that also fills in the child's resource usage.
        if (!exited && wait4(pid, &status, WNOHANG, &usage) == pid) {
            exited = true;
            if (options.onPty) {
                // One last read of whatever the pty still holds, since the master will not report
                // end of file on its own.
                drain(outPipe[0], result.out);
                outOpen = false;
            }
        }
    }
    // Reached after a time-out or a poll error. This wait blocks until the child has gone, so the
    // status and usage are always set.
    if (!exited)
        wait4(pid, &status, 0, &usage);
    result.peakKib = usage.ru_maxrss;
    close(outPipe[0]);
    close(errPipe[0]);
    // A normal exit gives its code. A signal gives 128 plus its number: for example, a child
    // killed by SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

ProcResult RunQuorvel(const std::vector<std::string>& args, const RunOptions& options)
{
    std::vector<std::string> argv{QUORVEL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, options);
}

std::string ReadFile(const std::string& path)
{
    // A missing or unreadable file yields an empty string, not an exception.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    // getline drops each newline, so a trailing newline adds no empty last entry. Empty text gives
    // an empty vector, and "a\n\nb" gives three entries.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

long SleepsOfAllThreads()
{
    long total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return -1;
    // Each entry under /proc/self/task is one thread. The dot entries are skipped.
    while (struct dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream status(std::string("/proc/self/task/") + task->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
    }
    closedir(tasks);
    return total;
}

}  // namespace testsupport
