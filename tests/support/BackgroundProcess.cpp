/*
 * Runs a program as a child whose standard input and output are pipes and whose standard error
 * goes to a file, so a test can write lines to it, read lines back within a time limit, and end
 * it. The constructor forks and execs, keeping the parent's pipe ends in in_ and out_ for
 * WriteLine and ReadLine. Stop and Kill reap the child and set pid_ to -1, so later calls and the
 * destructor leave it alone.
 */
#include "BackgroundProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace testsupport {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& stderrPath)
{
    // Everything the child needs is prepared before fork: only
    // async-signal-safe calls run between fork and exec.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    int in[2];
    // With O_CLOEXEC the original pipe descriptors close at exec, while the dup2 copies on 0 and 1
    // survive, so the child holds only its standard streams.
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ < 0) {
        for (int fd : {out[0], out[1], in[0], in[1]})
            close(fd);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // If the file cannot be opened, the child keeps the parent's standard error.
        int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(out[1], STDOUT_FILENO);
        dup2(in[0], STDIN_FILENO);
        if (err >= 0)
            dup2(err, STDERR_FILENO);
        execv(args[0], args.data());
        // _exit skips the parent's exit handlers and stdio flushing, which the forked copy must
        // not run.
        _exit(127);
    }
    // Once the child alone holds the write end, a child that closes its output gives ReadLine end
    // of file instead of waiting forever.
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
}

bool BackgroundProcess::WriteLine(const std::string& line)
{
    std::string text = line + "\n";
    // A program that ended must not kill the test with SIGPIPE.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    // With SIGPIPE ignored, writing to a child that has ended fails with EPIPE and returns false.
    sigaction(SIGPIPE, &ignore, &previous);
    bool written = write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    sigaction(SIGPIPE, &previous, nullptr);
    return written;
}

BackgroundProcess::~BackgroundProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(in_);
}

void BackgroundProcess::Kill()
{
    // kill(-1, ...) would signal every process we may signal.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int BackgroundProcess::Stop(int signal, int timeoutMs)
{
    if (pid_ <= 0)
        return -1;
    // A process descriptor turns "wait for the exit, at most so long" into a poll.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    kill(pid_, signal);
    if (pidfd >= 0) {
        struct pollfd pfd = {pidfd, POLLIN, 0};
        int n;
        while ((n = poll(&pfd, 1, timeoutMs)) < 0 && errno == EINTR) {
        }
        close(pidfd);
        // On timeout pid_ is kept, so the destructor still sends SIGTERM and reaps the child.
        if (n == 0)
            return -1;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child killed by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string BackgroundProcess::ReadLine(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    char c;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd pfd = {out_, POLLIN, 0};
        // Once the deadline has passed, a zero timeout still takes a byte that is already waiting;
        // on timeout, end of file or error, the partial line is returned without a newline.
        int n = poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || read(out_, &c, 1) != 1 || c == '\n')
            return line;
        line += c;
    }
}

}  // namespace testsupport
