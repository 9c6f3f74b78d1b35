// A failed or stopped run leaves no part of its image on the board, so that the next
// flash finds the drive as it was (a partial file can fill a small drive).
#pragma once

#include "drive.h"

// Notes what lies under the copy's name on the held drive just before scp starts.
struct CopyBefore {
    bool answered;  // false when the drive did not answer the look (or a stop came)
    bool existed;
    CopyStamp stamp;
};
CopyBefore noteCopyBefore(const HeldDrive& drive, const char* mountPoint, const char* copiedFileName);

// When something other than a regular file lies under the copy's name (a symbolic
// link, which cp would follow and write through; a FIFO, which would block it; a
// directory, a device or a socket), says so in one line and returns true: nothing
// may then be copied.
bool reportNameTaken(const CopyBefore& before, const char* mountPoint, const char* copiedFileName);

// After a failed or stopped run: removes the copy that this run wrote (a file that
// is new, or that changed since it was noted), while the device still answers. A
// file of that name that the run did not write is left alone. The drive's worker
// gets 2 seconds, which a further stop does not cut short: where the drive does not
// answer in time, the removal is left, and one line says so.
void removeLeftoverCopy(const CopyBefore& before, const HeldDrive& drive, const char* mountPoint,
                        const char* copiedFileName);
