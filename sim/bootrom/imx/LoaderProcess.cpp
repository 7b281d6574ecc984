/*
 * Runs the recovery loader as a child process with its standard output on a nonblocking pipe,
 * gathers that output into whole lines, and notices its exit without blocking. TakeLines and Reap
 * have nothing to do until Start succeeds. Stop, which the destructor also runs, terminates any
 * child still running, waits for it and closes the pipe.
 */
#include "LoaderProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace imxrom {

LoaderProcess::~LoaderProcess()
{
    Stop();
}

bool LoaderProcess::Start(const std::vector<std::string>& argv, std::string& error)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // The ROM takes its signals through a descriptor with them blocked; the
    // loader gets the usual ones back.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    // The child starts with nothing blocked and these three signals at their default action,
    // undoing the mask that StopSignals set in this process.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    int result = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must close its write end so the read end reports end of file once the child
    // exits.
    close(pipeFds[1]);
    if (result != 0) {
        pid_ = -1;
        close(pipeFds[0]);
        error = "cannot start " + argv[0] + ": " + strerror(result);
        return false;
    }
    out_ = pipeFds[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    partial_.clear();
    return true;
}

std::vector<std::string> LoaderProcess::TakeLines()
{
    std::vector<std::string> lines;
    char buffer[512];
    ssize_t n = -1;
    // Reads until the pipe is empty (EAGAIN) or at end of file; any error other than EINTR also
    // closes the output.
    while (out_ >= 0 && (n = read(out_, buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                CloseOutput();
            break;
        }
        partial_.append(buffer, static_cast<size_t>(n));
    }
    if (n == 0)
        CloseOutput();
    // A trailing piece without a newline waits in partial_ for the next call: "rea" and then
    // "dy\n" give one line, "ready".
    for (size_t end; (end = partial_.find('\n')) != std::string::npos; partial_.erase(0, end + 1))
        lines.push_back(partial_.substr(0, end));
    return lines;
}

bool LoaderProcess::Reap(int& status)
{
    if (pid_ <= 0)
        return false;
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) != pid_)
        return false;
    // A child killed by SIGTERM (15) reports 143.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    pid_ = -1;
    CloseOutput();
    return true;
}

void LoaderProcess::Stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waits without WNOHANG so the child is reaped before pid_ is cleared; EINTR retries.
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    CloseOutput();
}

void LoaderProcess::CloseOutput()
{
    if (out_ >= 0)
        close(out_);
    out_ = -1;
}

}  // namespace imxrom
