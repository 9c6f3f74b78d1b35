#include "writeOut.h"

#include "progressLine.h"

#include <sys/stat.h>

namespace {

// A write-out takes what the device takes, but a drive that says nothing for too
// long does not answer. Each word of the write-out gives it 10 seconds for the
// next, plus the time that the bytes it may still send before that word take at
// 32 KiB/s, far below the slowest board's speed: where the system tells how far
// the data has got (Linux), what is on its way; where it tells nothing (macOS's
// one flush, and Linux's flush of the file system's records after the data), the
// whole image, whose size those records grow with. On a drive mounted "sync" the
// data is on the device before the write-out begins: the bound is the image's
// size, never the time that the write-out has taken so far.
constexpr long long kQuietMilliseconds = 10000;
constexpr long long kSlowestBytesPerSecond = 32 * 1024;

long long imageBytes = 0;

long long nextWordWithin(long long untoldBytes)
{
    return kQuietMilliseconds + untoldBytes * 1000 / kSlowestBytesPerSecond;
}

void tellFlushProgress(long long written, long long total, void* /*context*/)
{
    bool dataToCome = written >= 0 && written < total;
    long long untold = dataToCome && total - written < kFlushOnItsWayMost ? total - written
                       : dataToCome                                      ? kFlushOnItsWayMost
                                                                         : imageBytes;
    tellProgress(written, total, nextWordWithin(untold));
}

} // namespace

FlushOutcome writeOutCopy(int copy)
{
    struct stat copied;
    imageBytes = fstat(copy, &copied) == 0 ? static_cast<long long>(copied.st_size) : 0;
    tellBegun(nextWordWithin(imageBytes));
    return flushCopy(copy, tellFlushProgress, nullptr);
}

namespace {

// A look that takes longer is taken for a drive that does not answer: the line
// stops moving rather than start worker after worker on a drive that hangs.
constexpr long long kCopyLookMilliseconds = 1000;

struct CopyLook {
    CopyPlace place;
    bool found;
    CopyStamp stamp;
};

void lookAtCopyTask(void* record)
{
    CopyLook& look = *static_cast<CopyLook*>(record);
    look.found = stampCopy(look.place.drive, look.place.mountPoint, look.place.copiedFileName, look.stamp);
}

void lookAtCopy(void* context)
{
    CopyWatch& watch = *static_cast<CopyWatch*>(context);
    if (!watch.looking || !progressDrawnNow(watch.line)) {
        return;
    }
    CopyLook look = {watch.place, false, {}};
    if (onDrive(lookAtCopyTask, &look, sizeof look, driveDeadline(kCopyLookMilliseconds), false) !=
        DriveAnswer::answered) {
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

void watchCopy(CopyWatch& watch, const HeldDrive& drive, const char* mountPoint, const char* copiedFileName,
               long long total)
{
    watch.place = copyPlace(drive, mountPoint, copiedFileName);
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

DriveAnswer awaitWriteOut(DriveTask task, void* record, std::size_t size, const char* fileName)
{
    ProgressLine line = startProgress(fileName);
    DriveAnswer answer = onDrive(task, record, size, driveDeadline(kDriveLookMilliseconds), true, drawProgress, &line);
    eraseProgress(line);
    return answer;
}
