#ifndef IMXROM_LOADERPROCESS_H
#define IMXROM_LOADERPROCESS_H

// The recovery loader the ROM starts on JUMP_ADDRESS: a virtual module
// program on the virtual USB bus. Its standard output is watched for its
// "ready" line; its end (a reset sends the processor back to its boot ROM)
// is seen through SIGCHLD.

#include <sys/types.h>

#include <string>
#include <vector>

namespace imxrom {

class LoaderProcess {
public:
    LoaderProcess() = default;
    ~LoaderProcess();
    LoaderProcess(const LoaderProcess&) = delete;
    LoaderProcess& operator=(const LoaderProcess&) = delete;

    bool Start(const std::vector<std::string>& argv, std::string& error);
    bool Running() const { return pid_ > 0; }
    // Its standard output while it runs, -1 otherwise.
    int OutputFd() const { return out_; }
    // Complete lines it wrote since the last call.
    std::vector<std::string> TakeLines();
    // After SIGCHLD: true when it ended, with its exit status (128 + signal).
    bool Reap(int& status);
    // SIGTERM, then waits for it.
    void Stop();

private:
    void CloseOutput();

    pid_t pid_ = -1;
    int out_ = -1;
    std::string partial_;
};

}  // namespace imxrom

#endif
