#include "writeOut.h"

#include "progressLine.h"

namespace {

void tellFlushProgress(long long written, long long total, void* /*context*/)
{
    tellProgress(written, total);
}

} // namespace

FlushOutcome writeOutCopy(int copy)
{
    tellBegun();
    return flushCopy(copy, tellFlushProgress, nullptr);
}

DriveAnswer awaitWriteOut(DriveTask task, void* record, std::size_t size, const char* fileName)
{
    ProgressLine line = startProgress(fileName);
    DriveAnswer answer = onDrive(task, record, size, driveDeadline(kDriveLookMilliseconds), true, drawProgress, &line);
    eraseProgress(line);
    return answer;
}
