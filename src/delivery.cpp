#include "delivery.h"

#include "runSignals.h"
#include "terminalText.h"
#include "toolRecords.h"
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

void reportNoAnswer(const char* mountPoint, const char* what)
{
    printShown("the drive at ", mountPoint, " did not answer: ");
    std::printf("%s\n", what);
}

namespace {

// What the drive's worker finds of the copy on the held drive after scp.
struct CopyOnDrive {
    CopyPlace place;
    long long sizeWanted;  // the restart check: the size that the source had, or -1
    CopyCheck check;
    bool whole;            // the copy has sizeWanted bytes (or none was wanted)
    FlushOutcome flush;
    bool answers;          // the device still answers, asked after a failed flush
};

CopyOnDrive copyOnDrive(const HeldDrive& drive, const char* mountPoint, const char* copiedFileName, long long size)
{
    CopyOnDrive record = {};
    record.place = copyPlace(drive, mountPoint, copiedFileName);
    record.sizeWanted = size;
    return record;
}

// On the worker: opens the copy, checks it, writes it out, and asks the device
// whether it still answers when the write-out failed.
void checkAndWriteOut(void* context)
{
    CopyOnDrive& record = *static_cast<CopyOnDrive*>(context);
    int copy = -1;
    record.check = openCopyOnDrive(record.place.drive, record.place.mountPoint, record.place.copiedFileName, copy);
    record.flush = {FlushResult::failed, nullptr, 0};
    if (record.check != CopyCheck::onBoard) {
        return;
    }
    struct stat copied;
    record.whole = record.sizeWanted < 0 || (fstat(copy, &copied) == 0 && copied.st_size == record.sizeWanted);
    if (record.whole) {
        record.flush = writeOutCopy(copy);
    }
    // After scp succeeded, only a failure that may be a restart needs the device's
    // word; after it failed, a board that restarted answers nothing at all.
    bool ask = record.whole && (record.sizeWanted >= 0 || record.flush.result == FlushResult::failedUnlessRestarted);
    record.answers = !ask || deviceAnswers(copy, record.place.mountPoint);
    close(copy);
}

// After scp has succeeded. A copy that is already gone counts as delivered.
int confirmCopy(const HeldDrive& drive, const char* mountPoint, const char* copiedFileName)
{
    CopyOnDrive record = copyOnDrive(drive, mountPoint, copiedFileName, -1);
    switch (awaitWriteOut(checkAndWriteOut, &record, sizeof record, copiedFileName)) {
    case DriveAnswer::answered:
        break;
    case DriveAnswer::stopped:
        // A stopped run ends by its signal, with nothing more said.
        return -1;
    case DriveAnswer::noAnswer:
        reportNoAnswer(mountPoint, "the image may not have reached the board");
        return -1;
    }
    switch (record.check) {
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
    const FlushOutcome& flush = record.flush;
    bool delivered = flush.result == FlushResult::complete ||
                     (flush.result == FlushResult::failedUnlessRestarted && !record.answers);
    if (!delivered) {
        errno = flush.error;
        std::perror(flush.failedCall);
        std::fflush(stderr);
        std::printf("the image did not reach the board: flash it again\n");
    }
    return delivered ? 0 : -1;
}

// After scp has failed: a board that restarted on the whole image fails what scp
// (or cp) still does after the data, on a drive mounted "sync" its last write. The
// copy must then have the size that the source had when the copy started, and its
// data must have been written out without error; on macOS, a volume that is gone
// by now is taken for the board that restarted, if there was an image to take.
enum class Restart { none, afterWholeCopy, volumeGone, noAnswer };

Restart restartedOnWholeImage(const HeldDrive& drive, const char* mountPoint, const char* copiedFileName,
                              const SourceImage& source)
{
    if (!source.noted || !source.readable || source.stamp.size <= 0) {
        return Restart::none;
    }
    CopyOnDrive record = copyOnDrive(drive, mountPoint, copiedFileName, source.stamp.size);
    switch (awaitWriteOut(checkAndWriteOut, &record, sizeof record, copiedFileName)) {
    case DriveAnswer::answered:
        break;
    case DriveAnswer::stopped:
        return Restart::none;
    case DriveAnswer::noAnswer:
        return Restart::noAnswer;
    }
    if (record.check == CopyCheck::volumeGone) {
        return Restart::volumeGone;
    }
    bool flushed = record.flush.result == FlushResult::complete ||
                   record.flush.result == FlushResult::failedUnlessRestarted;
    bool restarted = record.check == CopyCheck::onBoard && record.whole && flushed && !record.answers;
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
                  const char* copiedFileName, const SourceImage& source)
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
        return confirmCopy(drive, mountPoint, copiedFileName);
    }
    Restart restart = exited ? restartedOnWholeImage(drive, mountPoint, copiedFileName, source) : Restart::none;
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
    case Restart::noAnswer:
        reportScpEnd(job);
        reportNoAnswer(mountPoint, "the image may not have reached the board");
        return -1;
    case Restart::none:
        break;
    }
    reportScpEnd(job);
    return -1;
}
