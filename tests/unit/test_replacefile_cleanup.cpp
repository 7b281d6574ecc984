// The temporaries of whole-file writes are never left behind: not by a
// signal that arrives while one exists, not by the file-size limit, and not
// by a run that was killed outright (the next run removes those).
//
// The signal test stops a write half-way by giving this program its own
// fsync(): calls from the store's code, linked into this executable, reach
// it instead of the C library's.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "QuorvelStore.h"
#include "ReplaceFile.h"
#include "testsupport.h"

namespace {

// The signal fsync() raises in place of flushing; 0: it flushes.
volatile sig_atomic_t g_signalAtFsync = 0;

std::vector<std::string> Names(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the function in a child and returns its wait status.
template <typename F>
int InChild(F function)
{
    pid_t pid = fork();
    if (pid == 0) {
        function();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace

extern "C" int fsync(int fd)
{
    if (g_signalAtFsync != 0)
        raise(g_signalAtFsync);
    return int(syscall(SYS_fsync, fd));
}

TEST(ReplaceFileCleanup, ASignalDuringAWriteRemovesTheTemporaryAndEndsTheRunAsItAsks)
{
    testsupport::TempDir dir;
    std::string target = dir.file("125.bird");
    testsupport::WriteFile(target, "old");
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        int status = InChild([&] {
            InstallReplaceFileSignalCleanup();
            g_signalAtFsync = signalNumber;
            ReplaceFile(target, "new contents", 12, nullptr);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(signalNumber, WTERMSIG(status));
        EXPECT_EQ(std::vector<std::string>{"125.bird"}, Names(dir.path()));
        EXPECT_EQ("old", testsupport::ReadFile(target));
    }
}

TEST(ReplaceFileCleanup, PassingTheFileSizeLimitIsAWriteErrorNotADeath)
{
    testsupport::TempDir dir;
    std::string target = dir.file(".settings");
    int status = InChild([&] {
        InstallReplaceFileSignalCleanup();
        struct rlimit limit = {16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        int error = 0;
        std::string text(4096, 'x');
        _exit(ReplaceFile(target, text.data(), text.size(), &error) == aErrWrite && error == EFBIG ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(ReplaceFileCleanup, TheStoreRemovesOnlyTheTemporariesOfProcessesThatAreGone)
{
    testsupport::TempDir dir;
    QuorvelStore store(dir.path());
    std::string device = store.AddDevice(0x40F5849A).Path();
    pid_t gone = fork();  // a process that has exited and been reaped
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string running = std::to_string(getpid());
    const std::vector<std::string> kept = {
        ".125.bird.tmp-" + running + "-0",           // a write of a run still going on
        ".125.bird.tmp-x-0", "125.bird.tmp-1-0",     // not names this writer gives
        ".a.tmp-" + std::to_string(gone) + "-",      // no counter
    };
    for (const std::string& name : kept)
        testsupport::WriteFile(device + "/" + name, "");
    testsupport::WriteFile(device + "/..settings.tmp-" + std::to_string(gone) + "-3", "");
    testsupport::WriteFile(device + "/.125.bird.tmp-" + std::to_string(gone) + "-0", "");

    QuorvelStoreItem item;
    ASSERT_TRUE(store.FindDevice(0x40F5849A, &item));
    std::vector<std::string> expected = kept;
    expected.push_back(".settings");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, Names(device));
}
