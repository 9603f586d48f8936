/*
 * Plants something at a path a writer under test uses, which a careful writer must refuse, beside
 * a victim file whose state shows whether the writer followed it. Planted writes victimDir/victim,
 * removes victimDir/created and the path, then plants one of five kinds; VictimsUntouched then
 * checks that the victim kept its bytes and that nothing created `created`. PlantedTree has a
 * child running as a given uid build a directory with many names or deep nesting, then try to add
 * a name on each request, talking over two pipes. MountSmallVolume and FillVolume give a tmpfs
 * with no room left.
 */
#include "vakotest/planted.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "vakotest/files.h"
#include "vakotest/run.h"

namespace vakotest {

namespace {

constexpr uid_t kOtherUser = 1000;

[[noreturn]] void Fail(const std::string &what) { throw std::runtime_error(what + ": " + strerror(errno)); }

} // namespace

const char *PlantName(Plant plant)
{
    switch (plant) {
    case Plant::kLinkToFile:
        return "symbolic link to a file";
    case Plant::kDanglingLink:
        return "symbolic link to a missing file";
    case Plant::kFullFifo:
        return "full FIFO";
    case Plant::kFileOfAnotherUser:
        return "file of another user";
    case Plant::kSecondLinkOfFile:
        return "second link of a file";
    }
    // Reached only for a value outside the enum's cases.
    return "?";
}

const char *RefusalText(Plant plant)
{
    switch (plant) {
    case Plant::kLinkToFile:
    case Plant::kDanglingLink:
        return "a symbolic link";
    case Plant::kFullFifo:
        return "not a regular file";
    case Plant::kFileOfAnotherUser:
        // Matches kOtherUser, which chown uses for this kind.
        return "owned by uid 1000";
    case Plant::kSecondLinkOfFile:
        // The victim and the planted path are two links of one file, so its count is 2.
        return "linked 2 times";
    }
    return "?";
}

Planted::Planted(Plant plant, const std::string &path, const std::string &victimDir) : victimDir_(victimDir)
{
    // created is never made here: the dangling link points at it, so a writer that follows the
    // link creates it, and VictimsUntouched sees that.
    const std::string victim = victimDir + "/victim", created = victimDir + "/created";
    WriteFile(victim, "victim\n", 0600);
    RemoveFile(created);
    // Removed first, because symlink, mkfifo and link fail on a name that exists.
    RemoveFile(path);
    switch (plant) {
    case Plant::kLinkToFile:
        if (symlink(victim.c_str(), path.c_str()) != 0)
            Fail("symlink " + path);
        break;
    case Plant::kDanglingLink:
        if (symlink(created.c_str(), path.c_str()) != 0)
            Fail("symlink " + path);
        break;
    case Plant::kFullFifo: {
        if (mkfifo(path.c_str(), 0666) != 0)
            Fail("mkfifo " + path);
        // Both ends held here: the data stays, and a writer finds no room.
        fifo_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fifo_ < 0)
            Fail("open " + path);
        char block[4096];
        memset(block, 'x', sizeof(block));
        // Whole pages, then the last bytes of room one at a time.
        for (size_t chunk : {sizeof(block), size_t{1}})
            while (write(fifo_, block, chunk) > 0 || errno == EINTR) {
            }
        break;
    }
    case Plant::kFileOfAnotherUser:
        WriteFile(path, kForeignContent, 0666);
        if (chown(path.c_str(), kOtherUser, kOtherUser) != 0)
            Fail("chown " + path);
        break;
    case Plant::kSecondLinkOfFile:
        if (link(victim.c_str(), path.c_str()) != 0)
            Fail("link " + path);
        break;
    }
}

Planted::~Planted()
{
    // The descriptor held for the object's life is what keeps the FIFO's data.
    if (fifo_ >= 0)
        close(fifo_);
}

bool Planted::VictimsUntouched() const
{
    return ReadFile(victimDir_ + "/victim") == "victim\n" && !FileExists(victimDir_ + "/created");
}

PlantedTree::PlantedTree(const std::string &path, int names, int depth, uid_t uid)
{
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0)
        Fail("pipe");
    // The child builds the tree as uid, answers 'y' or 'n', then for each byte read tries to
    // create "added" in the deepest directory and at the top, and sends back the first errno, or
    // 0.
    pid_ = ForkChildAs(uid, [&] {
        close(up[0]);
        close(down[1]);
        // chmod after mkdir, since the umask may have cleared bits of 0777.
        bool ok = mkdir(path.c_str(), 0777) == 0 && chmod(path.c_str(), 0777) == 0 && chdir(path.c_str()) == 0;
        for (int i = 0; ok && i < names; i++)
            ok = close(open(("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) == 0;
        for (int i = 0; ok && i < depth; i++)
            ok = mkdir("d", 0777) == 0 && chdir("d") == 0;
        char c = ok ? 'y' : 'n';
        if (write(up[1], &c, 1) != 1 || !ok)
            return 1;
        std::string top;
        // Climbs back to the tree's top: a depth of 2 gives "../../added".
        for (int i = 0; i < depth; i++)
            top += "../";
        // Ends when the parent closes down_, in the destructor.
        while (read(down[0], &c, 1) == 1) {
            int err = 0;
            for (const std::string &name : {std::string("added"), top + "added"}) {
                // O_EXCL: a name left by an earlier call reports EEXIST.
                int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd < 0 && err == 0)
                    err = errno;
                if (fd >= 0)
                    close(fd);
            }
            if (write(up[1], &err, sizeof err) != sizeof err)
                return 1;
        }
        return 0;
    });
    // The parent drops the ends it does not use, so closing down_ is the child's end of file.
    close(up[1]);
    close(down[0]);
    up_ = up[0];
    down_ = down[1];
    char c = 'n';
    if (read(up_, &c, 1) != 1 || c != 'y')
        throw std::runtime_error("PlantedTree: the tree at " + path + " was not made");
}

PlantedTree::~PlantedTree()
{
    // Closing down_ first ends the child's loop, so WaitChild returns.
    close(down_);
    close(up_);
    if (pid_ > 0)
        WaitChild(pid_);
}

int PlantedTree::AddName()
{
    char c = 'a';
    int err = -1;
    // Returns the child's errno, or 0 when both names were created.
    if (write(down_, &c, 1) != 1 || read(up_, &err, sizeof err) != sizeof err)
        throw std::runtime_error("PlantedTree: its maker is gone");
    return err;
}

void MountSmallVolume(const std::string &dir, size_t bytes)
{
    // Refused unless InSandbox reports that this process runs in the sandbox.
    if (!InSandbox())
        throw std::runtime_error("MountSmallVolume: only inside the sandbox");
    MakeDirs(dir);
    std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        Fail("mount tmpfs on " + dir);
}

void FillVolume(const std::string &dir)
{
    const std::string fill = dir + "/fill";
    int fd = open(fill.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        Fail("open " + fill);
    char block[4096];
    memset(block, 0, sizeof(block));
    // Whole blocks until a write fails, then single bytes for the last partial block; only ENOSPC
    // counts as full, and any other error throws.
    while (write(fd, block, sizeof(block)) > 0) {
    }
    while (write(fd, block, 1) == 1) {
    }
    int err = errno;
    close(fd);
    if (err != ENOSPC) {
        errno = err;
        Fail("fill " + dir);
    }
}

} // namespace vakotest
