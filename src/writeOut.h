// The write-out of the copy to the device, on the drive's worker: the tool stays
// free to draw the progress line and to answer a stop signal however long the
// drive takes, also when it stops answering and its writes never end.
#pragma once

#include "drive.h"
#include "driveWorker.h"

#include <cstddef>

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
