// The platform's calls on the board's drive: holding it from the lookup to the end
// of the run, checking and flushing the copy, and asking the device whether it
// still answers. driveLinux and driveMacos implement them. Once the drive is held,
// the calls that reach it run on the drive's worker (see driveWorker).
#pragma once

#include "toolRecords.h"

#include <cstdio>
#include <sys/stat.h>

// The board's drive, from before the copy until the copy on it has been checked.
struct HeldDrive {
    // The mount directory at which it was found and held.
    PathField mountPoint;
    // Linux: a path-only descriptor of the mount directory, which keeps that mount
    // (and so its ID) from going away or being reused; -1 where the platform holds none.
    int hold;
    // Which mount it is: the Linux mount ID, the macOS volume's file-system ID.
    unsigned long long mount;
};

enum class HoldResult { held, driveGone, failed };

// Takes hold of the mount that the table lists at mountPoint, which drive then
// carries. driveGone when the path no longer leads onto it; failed after a
// perror-form line.
HoldResult holdDrive(const char* mountPoint, HeldDrive& drive);
void releaseDrive(HeldDrive& drive);

// A descriptor of the held drive's root directory to read, or -1.
int openDriveRoot(const HeldDrive& drive);
// A descriptor of the root directory of the mount at directory, if that mount is
// mount (an identity that the mount table's listing gave), or -1.
int openMountRoot(const char* directory, unsigned long long mount);

// The copy's place on the held drive, as the tasks on the drive's worker get it.
struct CopyPlace {
    HeldDrive drive;
    PathField copiedFileName;
};

inline CopyPlace copyPlaceRecord(const HeldDrive& drive, const char* copiedFileName)
{
    CopyPlace place = {};
    place.drive = drive;
    std::snprintf(place.copiedFileName, sizeof place.copiedFileName, "%s", copiedFileName);
    return place;
}

enum class CopyCheck { onBoard, driveGone, copyGone, volumeGone, failed };

// Opens the copy named copiedFileName on the held drive, into copy, when it is there
// (onBoard); a symbolic link of that name is not followed, and a copy on another
// mount is not the board's. driveGone when scp wrote it somewhere else because the
// board's mount was no longer at its directory; copyGone when the drive holds no
// copy to check; volumeGone (macOS) when the volume is no longer mounted at its
// directory, copy and all; failed after a perror-form line.
CopyCheck openCopyOnDrive(const HeldDrive& drive, const char* copiedFileName, int& copy);

// How the flush of the copy ended: all written out; failed before the image's own
// data reached the device (a failure, whatever the device says now); failed
// otherwise, which is a failure only if the device still answers (a board that
// restarts on its new image answers nothing once it has the data); or stopped by a
// stop signal before it had ended.
enum class FlushResult { complete, failed, failedUnlessRestarted, stopped };

struct FlushOutcome {
    FlushResult result;
    const char* failedCall;  // the call that failed, for its perror-form line
    int error;               // and its errno
};

// Told how far the write-out of the copy's data has got: written of total bytes
// on the device, or -1 for both where the platform cannot tell.
using FlushProgress = void (*)(long long written, long long total, void* context);

// Writes the copy's data, then the file system's records, out to the device.
FlushOutcome flushCopy(int copy, FlushProgress progress, void* context);

// Where flushCopy tells how far it has got, the most of the copy's data that it
// has on its way to the device between two words of progress.
constexpr long long kFlushOnItsWayMost = 320 * 1024;

// What lies under the copy's name on the held drive, not following a symbolic link,
// so that a file that a run did not write can be told from one that it did.
struct CopyStamp {
    unsigned int mode;  // st_mode: what kind of file it is
    unsigned long long device;
    unsigned long long inode;
    long long size;
    long long modified;  // nanoseconds
    long long changed;
};

inline bool sameStamp(const CopyStamp& one, const CopyStamp& other)
{
    return one.mode == other.mode && one.device == other.device && one.inode == other.inode &&
           one.size == other.size && one.modified == other.modified && one.changed == other.changed;
}

// What lies under a name on the held drive, as one look found it.
struct NameOnDrive {
    bool answered;  // false when the drive did not answer the look (or a stop came)
    bool existed;
    CopyStamp stamp;
};

// The stamp of what stat found, from the platform's own fields.
CopyStamp stampOf(const struct stat& found);

// Fills stamp and returns true when something lies at copiedFileName on the drive.
bool stampCopy(const HeldDrive& drive, const char* copiedFileName, CopyStamp& stamp);
// Opens the regular file at copiedFileName on the drive, not through a symbolic
// link, and fills its stamp; -1, with nothing said, when there is none.
int openStampedCopy(const HeldDrive& drive, const char* copiedFileName, CopyStamp& stamp);
// Removes copiedFileName from the held drive if it is still the file that was
// opened and stamped as opened; false after a perror-form line, or when what lies
// there now is another file.
bool removeCopy(const HeldDrive& drive, const char* copiedFileName, const CopyStamp& opened);

// Whether a read of the copy can be made to go past every cache to the device:
// ready once it will; unmounted (macOS) when the volume is no longer mounted at
// the drive's directory; impossible where the file system cannot read directly.
enum class DirectRead { ready, unmounted, impossible };
DirectRead prepareDirectRead(const HeldDrive& drive, int copy);
