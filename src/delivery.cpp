#include "delivery.h"

#include "runSignals.h"
#include "terminalText.h"
#include "writeOut.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// The image is on the board when scp succeeded and the copy on the drive that was
// found and held has reached the device. Boards often restart into their new
// firmware as soon as they have the whole image, and then answer nothing: what
// meets a dead device after the image's data (the file system's records of it,
// scp's own finishing steps) does not undo the delivery. So a failure after the
// data counts only while the device still answers.

const char* lastPathComponent(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

bool deviceAnswers(int copy, const char* mountPoint)
{
    switch (prepareDirectRead(copy, mountPoint)) {
    case DirectRead::ready:
        break;
    case DirectRead::unmounted:
        return false;
    case DirectRead::impossible:
        return true;
    }
    constexpr off_t kBlock = 4096;
    off_t firstData = lseek(copy, 0, SEEK_DATA);
    if (firstData < 0) {
        // ENXIO: no data at all; other errors: the file system cannot tell.
        if (errno == ENXIO) {
            return true;
        }
        firstData = 0;
    }
    alignas(4096) static unsigned char block[kBlock];
    return pread(copy, block, sizeof block, firstData - firstData % kBlock) >= 0 || errno == EINVAL;
}

namespace {

// After scp has succeeded. A copy that is already gone counts as delivered.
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
    case CopyCheck::volumeGone:
        return 0;
    case CopyCheck::failed:
        return -1;
    }
    FlushOutcome flush = writeOutCopy(copy, copiedFileName);
    // A stopped run ends by its signal, with nothing more said.
    if (flush.result == FlushResult::stopped) {
        close(copy);
        return -1;
    }
    bool delivered = flush.result == FlushResult::complete ||
                     (flush.result == FlushResult::failedUnlessRestarted && !deviceAnswers(copy, mountPoint));
    if (!delivered) {
        errno = flush.error;
        std::perror(flush.failedCall);
    }
    close(copy);
    return delivered ? 0 : -1;
}

// After scp has failed: a board that restarted on the whole image fails what scp
// (or cp) still does after the data, on a drive mounted "sync" its last write. The
// copy must then have the size that the source had when the copy started, and its
// data must have been written out without error; on macOS, a volume that is gone
// by now is taken for the board that restarted, if there was an image to take.
enum class Restart { none, afterWholeCopy, volumeGone };

Restart restartedOnWholeImage(const HeldDrive& drive, const char* mountPoint, const char* sourcePath,
                              const SourceImage& source)
{
    if (!source.noted || !source.readable || source.stamp.size <= 0) {
        return Restart::none;
    }
    const char* copiedFileName = lastPathComponent(sourcePath);
    int copy = -1;
    switch (openCopyOnDrive(drive, mountPoint, copiedFileName, copy)) {
    case CopyCheck::onBoard:
        break;
    case CopyCheck::volumeGone:
        return Restart::volumeGone;
    case CopyCheck::driveGone:
    case CopyCheck::copyGone:
    case CopyCheck::failed:
        return Restart::none;
    }
    struct stat copied;
    bool whole = fstat(copy, &copied) == 0 && copied.st_size == source.stamp.size;
    FlushResult flushed = whole ? writeOutCopy(copy, copiedFileName).result : FlushResult::failed;
    bool restarted = (flushed == FlushResult::complete || flushed == FlushResult::failedUnlessRestarted) &&
                     !deviceAnswers(copy, mountPoint);
    close(copy);
    return restarted ? Restart::afterWholeCopy : Restart::none;
}

// Says how scp ended when it did not succeed.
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

} // namespace

void reportDriveGone(const char* mountPoint)
{
    printShown("the drive at ", mountPoint, " went away before the copy\n");
}

int judgeDelivery(const CopyJobEnd& job, const HeldDrive& drive, const char* mountPoint, const char* sourcePath,
                  const SourceImage& source)
{
    // A stopped run ends by its signal, with nothing more said.
    if (job.stopSignal != 0) {
        return -1;
    }
    bool exited = job.how == CopyJobEnd::How::exited;
    if (exited && sourceChanged(source, sourcePath)) {
        printShown("copy failed: ", sourcePath, " changed during the copy\n");
        return -1;
    }
    if (exited && job.status == 0) {
        return confirmCopy(drive, mountPoint, lastPathComponent(sourcePath));
    }
    Restart restart = exited ? restartedOnWholeImage(drive, mountPoint, sourcePath, source) : Restart::none;
    if (caughtStopSignal() != 0) {
        return -1;
    }
    switch (restart) {
    case Restart::afterWholeCopy:
        std::printf("scp failed after the copy had reached the image's full size, and the board no longer "
                    "answers: taken as the board restarting on its new image\n");
        return 0;
    case Restart::volumeGone:
        std::printf("scp failed, and the board's volume went away after the copy: taken as the board "
                    "restarting on its new image\n");
        return 0;
    case Restart::none:
        break;
    }
    reportScpEnd(job);
    return -1;
}
