#ifndef QUORVEL_BENCH_EXECCHILD_H
#define QUORVEL_BENCH_EXECCHILD_H

// The child's side of running a program from a benchmark, after fork.

#include <stdlib.h>
#include <unistd.h>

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

#endif
