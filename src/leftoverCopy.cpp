#include "leftoverCopy.h"

#include "delivery.h"
#include "driveWorker.h"
#include "terminalText.h"
#include "toolRecords.h"

#include <cstdio>
#include <sys/stat.h>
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

namespace {

// What the drive's worker is asked of the copy's name: what lies there before the
// copy, or, after a failed run, to remove the copy that the run wrote.
struct CopyName {
    CopyPlace place;
    CopyBefore before;
};

CopyName copyName(const HeldDrive& drive, const char* mountPoint, const char* copiedFileName)
{
    CopyName record = {};
    record.place = copyPlace(drive, mountPoint, copiedFileName);
    return record;
}

void stampName(void* context)
{
    CopyName& record = *static_cast<CopyName*>(context);
    const CopyPlace& place = record.place;
    record.before.existed = stampCopy(place.drive, place.mountPoint, place.copiedFileName, record.before.stamp);
    record.before.answered = true;
}

void removeWhileDeviceAnswers(void* context)
{
    const CopyName& record = *static_cast<CopyName*>(context);
    CopyStamp now;
    int copy = openStampedCopy(record.place.drive, record.place.mountPoint, record.place.copiedFileName, now);
    if (copy < 0) {
        return;
    }
    // Only what this run wrote, and only while the device answers: a board that
    // restarted or died keeps what it has.
    bool ours = !record.before.existed || !sameStamp(record.before.stamp, now);
    bool answers = ours && deviceAnswers(copy, record.place.mountPoint);
    close(copy);
    if (answers) {
        removeCopy(record.place.drive, record.place.mountPoint, record.place.copiedFileName, now);
    }
}

// A drive that stalls holds every call on it for as long as it stalls: a stopped
// run must still end soon after its stop.
constexpr long long kRemovalDeadlineMilliseconds = 2000;

} // namespace

CopyBefore noteCopyBefore(const HeldDrive& drive, const char* mountPoint, const char* copiedFileName)
{
    CopyName record = copyName(drive, mountPoint, copiedFileName);
    DriveAnswer answer = onDrive(stampName, &record, sizeof record, driveDeadline(kDriveLookMilliseconds), true);
    return answer == DriveAnswer::answered ? record.before : CopyBefore{};
}

void removeLeftoverCopy(const CopyBefore& before, const HeldDrive& drive, const char* mountPoint,
                        const char* copiedFileName)
{
    CopyName record = copyName(drive, mountPoint, copiedFileName);
    record.before = before;
    // A second stop does not cut the removal short: it is what the first one asked for.
    if (onDrive(removeWhileDeviceAnswers, &record, sizeof record, driveDeadline(kRemovalDeadlineMilliseconds),
                false) != DriveAnswer::answered) {
        reportNoAnswer(mountPoint, "the partial copy may remain on it");
    }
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
