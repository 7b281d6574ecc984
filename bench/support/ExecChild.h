#ifndef QUORVEL_BENCH_EXECCHILD_H
#define QUORVEL_BENCH_EXECCHILD_H

// Running a program from a benchmark: the child's side after fork, and a
// start with the program's output going to a pipe the benchmark reads.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

// Adds the NAME=VALUE entries to the environment and runs argv[0] (a path)
// with the arguments; ends the child with status 127 when it cannot.
[[noreturn]] inline void ExecChild(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    for (const std::string& e : env)
        putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// Starts argv as ExecChild does, its standard error (and its standard output,
// unless `outputFile` names a file for it) going to a pipe; `output` is the
// pipe's read end, for the caller to read and close. The child's pid; throws
// when the pipe or the process cannot be made.
inline pid_t StartWithOutputPipe(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 int& output, const std::string& outputFile = "")
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
    pid_t pid = fork();
    if (pid == 0) {
        int target = out[1];
        if (!outputFile.empty())
            target = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(target, 1);
        dup2(out[1], 2);
        ExecChild(argv, env);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        throw std::runtime_error("cannot run " + argv[0]);
    }
    output = out[0];
    return pid;
}

#endif
