// Every task on the copy on the board's drive, beside the code that sends it to
// the drive's worker: the look before the copy, the look while scp writes it, the
// check and the write-out after it, and the removal of a failed run's copy. Each
// call on the drive goes to the worker (driveWorker), which makes the platform's
// calls (drive.h); boardRun calls these in the order of the run.
#pragma once

#include "deviceCopy.h"
#include "drive.h"
#include "progressLine.h"
#include "sourceImage.h"
#include "toolRecords.h"

#include <cstddef>

// The look before the copy, and the removal after a failed one. A failed or
// stopped run leaves no part of its image on the board, so that the next
// flash finds the drive as it was (a partial file can fill a small drive).

// Notes what lies under the copy's name on the held drive just before scp starts.
NameOnDrive noteCopyBefore(const HeldDrive& drive, const char* copiedFileName);

// When something other than a regular file lies under the copy's name (a symbolic
// link, which cp would follow and write through; a FIFO, which would block it; a
// directory, a device or a socket), says so in one line and returns true: nothing
// may then be copied.
bool reportNameTaken(const NameOnDrive& before, const char* mountPoint, const char* copiedFileName);

// After a failed or stopped run: removes the copy that this run wrote (a file that
// is new, or that changed since it was noted), while the device still answers. A
// file of that name that the run did not write is left alone. The drive's worker
// gets 2 seconds, which a further stop does not cut short: where the drive does not
// answer in time, the removal is left, and one line says so.
void removeLeftoverCopy(const NameOnDrive& before, const HeldDrive& drive, const char* copiedFileName);

// While scp copies, the progress line shows how much of the copy is on the drive;
// after it, the same line shows the write-out of the copy to the device, which
// runs on the drive's worker: the tool stays free to draw the line and to answer
// a stop signal however long the drive takes, also when it stops answering and its
// writes never end.

// The look at the copy while scp writes it: its size on the held drive, asked of
// the drive's worker, on the progress line.
struct CopyWatch {
    CopyPlace place;
    long long total;  // the source's size
    ProgressLine line;
    bool looking;     // false where no line is wanted, and once a look went unanswered
};

// Sets watch up for the copy named copiedFileName of a source of total bytes (-1
// where it is not known, which makes no look). Looks are made only where the line
// is drawn or reported (see progressDrawnNow).
void watchCopy(CopyWatch& watch, const HeldDrive& drive, const char* copiedFileName,
               long long total);
// The tick for runCopyJob that looks at the copy and draws the line.
CopyTick copyWatchTick(CopyWatch& watch);
// Erases the line once scp has ended.
void endCopyWatch(CopyWatch& watch);

// After scp: what counts as the image on the board, the judgement of one copy.

// Checks the copy named copiedFileName on the held drive and writes it out to the
// device, and weighs how the copy job ended, whether the source is still what it
// was when the copy started, and what is on the drive now; says why when the image
// did not reach the board, and returns 0 when it did, -1 otherwise.
int writeOutAndJudgeCopy(const CopyJobEnd& job, const HeldDrive& drive, const char* sourcePath,
                         const char* copiedFileName, const SourceImage& source);

// The line for a drive that was no longer the one found when scp wrote there.
void reportDriveGone(const char* mountPoint);
