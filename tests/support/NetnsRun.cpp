/*
 * Helpers for tests that rerun themselves inside tools/netns/run-in-netns: finding the running
 * executable, detecting the namespace mark and building the wrapper's command line.
 */
#include "NetnsRun.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "UsbBus.h"

namespace testsupport {

std::string SelfPath()
{
    char path[4096];
    // readlink does not add a terminator, so n bounds the string. A failure gives an empty path.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

bool InPrivateNamespace()
{
    const char* mark = getenv("QUORVEL_NETNS_PRIVATE");
    return mark && strcmp(mark, "1") == 0;
}

ProcResult RunInNamespace(const std::string& testHost, const std::vector<std::string>& command, int timeoutSeconds)
{
    std::vector<std::string> argv = {std::string(QUORVEL_SOURCE_DIR) + "/tools/netns/run-in-netns"};
    if (!testHost.empty())
        argv.insert(argv.end(), {"--test-host", testHost, "--wait-for", "ready"});
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    RunOptions options;
    // Clearing LD_PRELOAD keeps the wrapper free of the bus library. Clearing the reexec mark
    // matters because ReexecWithUsbBus treats an empty mark as unset, so the command inside can
    // preload again.
    options.env = {"LD_PRELOAD=", std::string(kUsbBusReexecMark) + "="};
    options.timeoutSeconds = timeoutSeconds;
    return Run(argv, options);
}

}  // namespace testsupport
