#include "delivery.h"

#include "progressLine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

const char* lastPathComponent(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// Says how scp ended when it did not succeed; a stopped run says nothing of it.
void reportScpEnd(const CopyJobEnd& job)
{
    switch (job.how) {
    case CopyJobEnd::How::exited:
        std::printf("copy failed: scp exited with status %d\n", job.status);
        break;
    case CopyJobEnd::How::killed:
        std::printf("copy failed: scp ended by signal %d\n", job.status);
        break;
    case CopyJobEnd::How::failed:
        errno = job.error;
        std::perror(job.failedCall);
        break;
    }
}

// After scp has succeeded: the copy must be on the drive that was found and held,
// and its data must have reached the device. A copy that is already gone counts as
// delivered, and so does a flush of the file system's records that fails on a
// device that no longer answers: boards often restart as soon as they have the
// image, and the records are written after the data.
int confirmCopy(const HeldDrive& drive, const char* mountPoint, const char* copiedFileName)
{
    int copy = -1;
    switch (openCopyOnDrive(drive, mountPoint, copiedFileName, copy)) {
    case CopyCheck::onBoard:
        break;
    case CopyCheck::driveGone:
        // The drive was unmounted before the copy, or another one took its place,
        // and scp wrote onto whatever the mount directory led to then.
        reportDriveGone(mountPoint);
        return -1;
    case CopyCheck::copyGone:
        return 0;
    case CopyCheck::failed:
        return -1;
    }
    ProgressLine line = startProgress(copiedFileName);
    FlushOutcome flush = flushCopy(copy, drawProgress, &line);
    eraseProgress(line);
    int status = 0;
    if (flush.result != FlushResult::complete) {
        bool restarted = flush.result == FlushResult::failedUnlessRestarted && !deviceAnswers(copy, mountPoint);
        if (!restarted) {
            errno = flush.error;
            std::perror(flush.failedCall);
            status = -1;
        }
    }
    close(copy);
    return status;
}

} // namespace

void reportDriveGone(const char* mountPoint)
{
    std::printf("the drive at %s went away before the copy\n", mountPoint);
}

int judgeDelivery(const CopyJobEnd& job, const HeldDrive& drive, const char* mountPoint, const char* sourcePath)
{
    if (job.stopSignal != 0) {
        return -1;
    }
    if (job.how != CopyJobEnd::How::exited || job.status != 0) {
        reportScpEnd(job);
        return -1;
    }
    return confirmCopy(drive, mountPoint, lastPathComponent(sourcePath));
}
