#include "leftoverCopy.h"

#include "delivery.h"

#include <unistd.h>

namespace {

bool sameStamp(const CopyStamp& one, const CopyStamp& other)
{
    return one.device == other.device && one.inode == other.inode && one.size == other.size &&
           one.modified == other.modified && one.changed == other.changed;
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
        removeCopy(drive, mountPoint, copiedFileName);
    }
}
