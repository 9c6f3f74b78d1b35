// macOS tells no process of a change of its mounted file systems short of
// DiskArbitration, a framework of its own; asking getfsstat again is cheap, so a
// wait looks again every 100 ms, and no sooner.
#include "mountWatch.h"

#include "deadlines.h"
#include "runSignals.h"
#include "timing.h"

void openMountWatch(MountWatch& watch)
{
    watch.descriptor = -1;
}

void awaitMountChange(MountWatch& /*watch*/, long long deadline)
{
    long long lookAgainAt = millisecondsNow() + kLookAgainMilliseconds;
    awaitReady(nullptr, 0, deadline < 0 || deadline > lookAgainAt ? lookAgainAt : deadline);
}

void closeMountWatch(MountWatch& /*watch*/) {}
