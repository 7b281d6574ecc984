#ifndef QUORVEL_BENCH_BENCHARGS_H
#define QUORVEL_BENCH_BENCHARGS_H

// The command line of the benchmarks that run themselves again inside a
// private network namespace: [--rounds N] [--kib N], and the mark the second
// run carries.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

struct BenchArgs {
    static constexpr const char* INSIDE = "--inside-namespace";

    int rounds;
    size_t kib;
    bool inside = false;

    // False, after the usage line on standard error, for anything else.
    bool Parse(int argc, char** argv, const char* program)
    {
        for (int i = 1; i < argc; ++i) {
            if (strcmp(argv[i], INSIDE) == 0)
                inside = true;
            else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
                rounds = std::max(1, atoi(argv[++i]));
            else if (strcmp(argv[i], "--kib") == 0 && i + 1 < argc)
                kib = static_cast<size_t>(std::max(1, atoi(argv[++i])));
            else {
                fprintf(stderr, "usage: %s [--rounds N] [--kib N]\n", program);
                return false;
            }
        }
        return true;
    }

    // The arguments that run the program again as the inside run.
    std::vector<std::string> Again(const std::string& self) const
    {
        return {self, INSIDE, "--rounds", std::to_string(rounds), "--kib", std::to_string(kib)};
    }

    // Replaces the program with the command; returns (1, after a line on
    // standard error) only when that fails.
    static int Exec(const std::vector<std::string>& command, const char* program)
    {
        std::vector<char*> argv;
        for (const std::string& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        fprintf(stderr, "%s: cannot run %s: %s\n", program, command[0].c_str(), strerror(errno));
        return 1;
    }

    // Runs the inside part; a failure is one line on standard error and status 1.
    static int Inside(const char* program, const std::function<int()>& run)
    {
        try {
            return run();
        } catch (const std::exception& e) {
            fprintf(stderr, "%s: %s\n", program, e.what());
            return 1;
        }
    }
};

#endif
