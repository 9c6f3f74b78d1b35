#include "leftoverCopy.h"

#include "delivery.h"
#include "runSignals.h"
#include "terminalText.h"

#include "timing.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* kindOfFile(unsigned int mode)
{
    return S_ISLNK(mode) ? "a symbolic link" : S_ISFIFO(mode) ? "a FIFO" : S_ISDIR(mode) ? "a directory"
           : S_ISCHR(mode) || S_ISBLK(mode)                  ? "a device"
           : S_ISSOCK(mode)                                  ? "a socket"
                                                             : "no regular file";
}

} // namespace

CopyBefore noteCopyBefore(const HeldDrive& drive, const char* mountPoint, const char* copiedFileName)
{
    CopyBefore before = {};
    before.existed = stampCopy(drive, mountPoint, copiedFileName, before.stamp);
    return before;
}

namespace {

void removeWhileDeviceAnswers(const CopyBefore& before, const HeldDrive& drive, const char* mountPoint,
                              const char* copiedFileName)
{
    CopyStamp now;
    int copy = openStampedCopy(drive, mountPoint, copiedFileName, now);
    if (copy < 0) {
        return;
    }
    // Only what this run wrote, and only while the device answers: a board that
    // restarted or died keeps what it has.
    bool ours = !before.existed || !sameStamp(before.stamp, now);
    bool answers = ours && deviceAnswers(copy, mountPoint);
    close(copy);
    if (answers) {
        removeCopy(drive, mountPoint, copiedFileName, now);
    }
}

// A drive that stalls holds every call on it for as long as it stalls: a stopped
// run must still end soon after its stop.
constexpr long long kRemovalDeadlineMilliseconds = 2000;

} // namespace

void removeLeftoverCopy(const CopyBefore& before, const HeldDrive& drive, const char* mountPoint,
                        const char* copiedFileName)
{
    int done[2];
    if (pipe(done) != 0) {
        removeWhileDeviceAnswers(before, drive, mountPoint, copiedFileName);
        return;
    }
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(done[0]);
        defaultSignalsInChild();
        removeWhileDeviceAnswers(before, drive, mountPoint, copiedFileName);
        _exit(0);
    }
    close(done[1]);
    if (child < 0) {
        close(done[0]);
        removeWhileDeviceAnswers(before, drive, mountPoint, copiedFileName);
        return;
    }
    // The pipe's end of file: the child has ended, and its files with it.
    bool ended = awaitEndOfFile(done[0], kRemovalDeadlineMilliseconds);
    close(done[0]);
    if (ended) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return;
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, WNOHANG);
    printShown("the drive at ", mountPoint, " did not answer: the partial copy may remain on it\n");
}

bool reportNameTaken(const CopyBefore& before, const char* mountPoint, const char* copiedFileName)
{
    // What lies there may still change between this look and cp's open of the name:
    // a link put there in between is followed all the same. Only someone who can
    // write onto the drive can do that, and the check of the copy afterwards, which
    // follows no link, then fails the run.
    if (!before.existed || S_ISREG(before.stamp.mode)) {
        return false;
    }
    printShown("", mountPoint, "/");
    putShown(copiedFileName, stdout);
    std::printf(" is %s, not a file: nothing was copied\n", kindOfFile(before.stamp.mode));
    return true;
}
