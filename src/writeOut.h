// The write-out of the copy to the device, on the drive's worker: the tool stays
// free to draw the progress line and to answer a stop signal however long the
// drive takes, also when it stops answering and its writes never end. Before it,
// while scp copies, the same line shows how much of the copy is on the drive.
#pragma once

#include "deviceCopy.h"
#include "drive.h"
#include "driveWorker.h"
#include "progressLine.h"

#include <cstddef>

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
void watchCopy(CopyWatch& watch, const HeldDrive& drive, const char* mountPoint, const char* copiedFileName,
               long long total);
// The tick for runCopyJob that looks at the copy and draws the line.
CopyTick copyWatchTick(CopyWatch& watch);
// Erases the line once scp has ended.
void endCopyWatch(CopyWatch& watch);

// In a task on the drive's worker: flushes the copy as flushCopy does, telling the
// tool how far it has got, first that it has begun.
FlushOutcome writeOutCopy(int copy);

// In the tool: runs task (which checks the copy named fileName, then writes it out
// with writeOutCopy) on the drive's worker, with the progress line for fileName
// while it runs, erased at the end. The checks get kDriveLookMilliseconds; the
// write-out, once begun, a deadline from each word of its progress (see
// writeOut.cpp): a drive that does not answer within it gives the task up, as a
// stop signal does.
DriveAnswer awaitWriteOut(DriveTask task, void* record, std::size_t size, const char* fileName);
