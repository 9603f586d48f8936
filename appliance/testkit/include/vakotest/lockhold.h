// Rows of the lock table (slib/lock.h) held or tried by another process.
// Header only: the test binaries that use it link the core library.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "slib/lock.h"
#include "vakotest/testkit.h"

namespace vakotest {

// Another process holds the lock request from construction to destruction.
class OtherLockHolder {
public:
    explicit OtherLockHolder(int request)
    {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_ = ForkChild([&] {
            SLIBFileLockCloseAll();
            char ok = ErrSLIBFileLock(request, 0) == 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1)
                return 1;
            pause();
            return 0;
        });
        close(ready[1]);
        char ok = 0;
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, 'y');
        close(ready[0]);
    }
    ~OtherLockHolder()
    {
        kill(pid_, SIGKILL);
        WaitChild(pid_);
    }
    OtherLockHolder(const OtherLockHolder &) = delete;
    OtherLockHolder &operator=(const OtherLockHolder &) = delete;

private:
    pid_t pid_;
};

// A program of the earlier build, whose lock files were root's and 0644:
// the lock file `name` of /tmp/lock is made so anew (the directory made
// first), and a process of uid opens it read-only and holds its flock with
// how (LOCK_SH or LOCK_EX) until the result dies.
inline std::unique_ptr<AccountProcess> OldBuildLockHolder(const std::string &name, int how, uid_t uid = 0)
{
    const std::string path = SZD_SLIB_LOCK + name;
    EXPECT_EQ(SLIBFileLockCheckDir(), 0);
    RemoveFile(path);
    WriteFile(path, "", 0644);
    return std::make_unique<AccountProcess>(
        [=] {
            int fd = open(path.c_str(), O_RDONLY);
            return fd >= 0 && flock(fd, how | LOCK_NB) == 0;
        },
        uid);
}

// True when another process can take request at once.
inline bool OtherProcessCanLock(int request)
{
    return WaitChild(ForkChild([=] {
               SLIBFileLockCloseAll();
               return ErrSLIBFileLock(request, 0) == 0 ? 0 : 1;
           })) == 0;
}

} // namespace vakotest
