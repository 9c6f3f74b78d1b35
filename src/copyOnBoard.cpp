#include "copyOnBoard.h"

#include "deadlines.h"
#include "driveWorker.h"
#include "progressLine.h"
#include "runSignals.h"
#include "terminalText.h"
#include "toolRecords.h"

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

namespace {

// Whether the device still answers a read of the copy's first data past every
// cache (a hole is read without the device). Where it cannot be asked, it is taken
// to answer.
bool deviceAnswers(const HeldDrive& drive, int copy)
{
    switch (prepareDirectRead(drive, copy)) {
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

// A write-out's deadline from each word of its progress: see kWriteOutQuietMilliseconds.

long long imageBytes = 0;

long long nextWordWithin(long long untoldBytes)
{
    return kWriteOutQuietMilliseconds + untoldBytes * 1000 / kSlowestBytesPerSecond;
}

void tellFlushProgress(long long written, long long total, void* /*context*/)
{
    bool dataToCome = written >= 0 && written < total;
    long long untold = dataToCome && total - written < kFlushOnItsWayMost ? total - written
                       : dataToCome                                      ? kFlushOnItsWayMost
                                                                         : imageBytes;
    tellProgress(written, total, nextWordWithin(untold));
}

// In a task on the drive's worker: flushes the copy as flushCopy does, telling the
// tool how far it has got, first that it has begun.
FlushOutcome flushCopyTellingProgress(int copy)
{
    struct stat copied;
    imageBytes = fstat(copy, &copied) == 0 ? static_cast<long long>(copied.st_size) : 0;
    tellBegun(nextWordWithin(imageBytes));
    return flushCopy(copy, tellFlushProgress, nullptr);
}

// What the drive's worker finds of the copy on the held drive after scp.
struct CopyOnDrive {
    CopyPlace place;
    long long sizeWanted;  // the restart check: the size that the source had, or -1
    CopyCheck check;
    bool whole;            // the copy has sizeWanted bytes (or none was wanted)
    FlushOutcome flush;
    bool answers;          // the device still answers, asked after a failed flush
};

CopyOnDrive copyOnDriveRecord(const HeldDrive& drive, const char* copiedFileName,
                              long long size)
{
    CopyOnDrive record = {};
    record.place = copyPlaceRecord(drive, copiedFileName);
    record.sizeWanted = size;
    return record;
}

// On the worker: opens the copy, checks it, writes it out, and asks the device
// whether it still answers when the write-out failed.
void checkAndWriteOut(CopyOnDrive& record)
{
    int copy = -1;
    record.check = openCopyOnDrive(record.place.drive, record.place.copiedFileName, copy);
    record.flush = {FlushResult::failed, nullptr, 0};
    if (record.check != CopyCheck::onBoard) {
        return;
    }
    struct stat copied;
    record.whole = record.sizeWanted < 0 || (fstat(copy, &copied) == 0 && copied.st_size == record.sizeWanted);
    if (record.whole) {
        record.flush = flushCopyTellingProgress(copy);
    }
    // After scp succeeded, only a failure that may be a restart needs the device's
    // word; after it failed, a board that restarted answers nothing at all.
    bool ask = record.whole && (record.sizeWanted >= 0 || record.flush.result == FlushResult::failedUnlessRestarted);
    record.answers = !ask || deviceAnswers(record.place.drive, copy);
    close(copy);
}

// In the tool: checks and writes out the copy named fileName on the drive's
// worker, with the progress line for fileName while it runs, erased at the end.
// The checks get kDriveLookMilliseconds; the write-out, once begun, a deadline
// from each word of its progress (see above): a drive that does not answer within
// it gives the task up, as a stop signal does.
DriveAnswer awaitWriteOut(CopyOnDrive& record, const char* fileName)
{
    ProgressLine line = startProgress(fileName);
    DriveAnswer answer =
        onDrive<checkAndWriteOut>(record, driveDeadline(kDriveLookMilliseconds), true, drawProgress, &line);
    eraseProgress(line);
    return answer;
}

// After scp has succeeded: checks the copy and writes it out to the device; 0 once
// it is there. A copy that is already gone counts as delivered.
int writeOutSucceededCopy(const HeldDrive& drive, const char* copiedFileName)
{
    CopyOnDrive record = copyOnDriveRecord(drive, copiedFileName, -1);
    switch (awaitWriteOut(record, copiedFileName)) {
    case DriveAnswer::answered:
        break;
    case DriveAnswer::stopped:
        // A stopped run ends by its signal, with nothing more said.
        return -1;
    case DriveAnswer::noAnswer:
        reportNoAnswer(drive.mountPoint, "the image may not have reached the board");
        return -1;
    }
    switch (record.check) {
    case CopyCheck::onBoard:
        break;
    case CopyCheck::driveGone:
        // The drive was unmounted before the copy, or another one took its place,
        // and scp wrote onto whatever the mount directory led to then.
        reportDriveGone(drive.mountPoint);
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

// After scp has failed: checks the copy and writes out what it has, to tell whether
// the board restarted on the whole image. A board that restarted fails what scp
// (or cp) still does after the data, on a drive mounted "sync" its last write. The
// copy must then have the size that the source had when the copy started, and its
// data must have been written out without error; on macOS, a volume that is gone
// by now is taken for the board that restarted, if there was an image to take.
enum class Restart { none, afterWholeCopy, volumeGone, noAnswer };

Restart writeOutFailedCopy(const HeldDrive& drive, const char* copiedFileName,
                           const SourceImage& source)
{
    if (!source.noted || !source.readable || source.stamp.size <= 0) {
        return Restart::none;
    }
    CopyOnDrive record = copyOnDriveRecord(drive, copiedFileName, source.stamp.size);
    switch (awaitWriteOut(record, copiedFileName)) {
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

int writeOutAndJudgeCopy(const CopyJobEnd& job, const HeldDrive& drive, const char* sourcePath,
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
        return writeOutSucceededCopy(drive, copiedFileName);
    }
    Restart restart = exited ? writeOutFailedCopy(drive, copiedFileName, source) : Restart::none;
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
        reportNoAnswer(drive.mountPoint, "the image may not have reached the board");
        return -1;
    case Restart::none:
        break;
    }
    reportScpEnd(job);
    return -1;
}

namespace {

struct CopyLook {
    CopyPlace place;
    bool found;
    CopyStamp stamp;
};

void lookAtCopyTask(CopyLook& look)
{
    look.found = stampCopy(look.place.drive, look.place.copiedFileName, look.stamp);
}

void lookAtCopy(void* context)
{
    CopyWatch& watch = *static_cast<CopyWatch*>(context);
    if (!watch.looking || !progressDrawnNow(watch.line)) {
        return;
    }
    CopyLook look = {watch.place, false, {}};
    if (onDrive<lookAtCopyTask>(look, driveDeadline(kCopyLookMilliseconds), false) != DriveAnswer::answered) {
        watch.looking = false;
        return;
    }
    long long copied = look.found ? look.stamp.size : 0;
    drawProgress(copied < watch.total ? copied : watch.total, watch.total, &watch.line);
}

void makeWayForCopyOutput(void* context)
{
    eraseProgress(static_cast<CopyWatch*>(context)->line);
}

} // namespace

void watchCopy(CopyWatch& watch, const HeldDrive& drive, const char* copiedFileName,
               long long total)
{
    watch.place = copyPlaceRecord(drive, copiedFileName);
    watch.total = total;
    watch.line = startProgress(copiedFileName);
    watch.line.copying = true;
    watch.looking = total > 0 && progressDrawnSomewhere(watch.line);
}

CopyTick copyWatchTick(CopyWatch& watch)
{
    return {watch.looking ? lookAtCopy : nullptr, &watch, watch.looking ? makeWayForCopyOutput : nullptr};
}

void endCopyWatch(CopyWatch& watch)
{
    eraseProgress(watch.line);
}

namespace {

const char* kindOfFile(unsigned int mode)
{
    return S_ISLNK(mode) ? "a symbolic link" : S_ISFIFO(mode) ? "a FIFO" : S_ISDIR(mode) ? "a directory"
           : S_ISCHR(mode) || S_ISBLK(mode)                  ? "a device"
           : S_ISSOCK(mode)                                  ? "a socket"
                                                             : "no regular file";
}

} // namespace

namespace {

// What the drive's worker is asked of the copy's name: what lies there before the
// copy, or, after a failed run, to remove the copy that the run wrote.
struct CopyName {
    CopyPlace place;
    NameOnDrive before;
};

CopyName copyNameRecord(const HeldDrive& drive, const char* copiedFileName)
{
    CopyName record = {};
    record.place = copyPlaceRecord(drive, copiedFileName);
    return record;
}

void stampName(CopyName& record)
{
    const CopyPlace& place = record.place;
    record.before.existed = stampCopy(place.drive, place.copiedFileName, record.before.stamp);
    record.before.answered = true;
}

void removeWhileDeviceAnswers(CopyName& record)
{
    CopyStamp now;
    int copy = openStampedCopy(record.place.drive, record.place.copiedFileName, now);
    if (copy < 0) {
        return;
    }
    // Only what this run wrote, and only while the device answers: a board that
    // restarted or died keeps what it has.
    bool ours = !record.before.existed || !sameStamp(record.before.stamp, now);
    bool answers = ours && deviceAnswers(record.place.drive, copy);
    close(copy);
    if (answers) {
        removeCopy(record.place.drive, record.place.copiedFileName, now);
    }
}


} // namespace

NameOnDrive noteCopyBefore(const HeldDrive& drive, const char* copiedFileName)
{
    CopyName record = copyNameRecord(drive, copiedFileName);
    DriveAnswer answer = onDrive<stampName>(record, driveDeadline(kDriveLookMilliseconds), true);
    return answer == DriveAnswer::answered ? record.before : NameOnDrive{};
}

void removeLeftoverCopy(const NameOnDrive& before, const HeldDrive& drive, const char* copiedFileName)
{
    CopyName record = copyNameRecord(drive, copiedFileName);
    record.before = before;
    // A second stop does not cut the removal short: it is what the first one asked for.
    if (onDrive<removeWhileDeviceAnswers>(record, driveDeadline(kRemovalMilliseconds), false) !=
        DriveAnswer::answered) {
        reportNoAnswer(drive.mountPoint, "the partial copy may remain on it");
    }
}

bool reportNameTaken(const NameOnDrive& before, const char* mountPoint, const char* copiedFileName)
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
