#include "leftoverCopy.h"

#include "delivery.h"
#include "terminalText.h"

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

CopyBefore noteCopyBefore(const HeldDrive& drive, const char* mountPoint, const char* copiedFileName)
{
    CopyBefore before = {};
    before.existed = stampCopy(drive, mountPoint, copiedFileName, before.stamp);
    return before;
}

void removeLeftoverCopy(const CopyBefore& before, const HeldDrive& drive, const char* mountPoint,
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
