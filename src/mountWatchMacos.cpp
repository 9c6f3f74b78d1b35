// macOS tells no process of a change of its mounted file systems short of
// DiskArbitration, a framework of its own; asking getfsstat again is cheap, so a
// wait looks again every 100 ms, and no sooner.
#include "mountWatch.h"

#include "runSignals.h"

#include <poll.h>

namespace {

constexpr int kLookAgain = 100;

} // namespace

void openMountWatch(MountWatch& watch)
{
    watch.descriptor = -1;
}

void awaitMountChange(MountWatch& /*watch*/, int timeoutMilliseconds)
{
    int timeout = timeoutMilliseconds < 0 || timeoutMilliseconds > kLookAgain ? kLookAgain : timeoutMilliseconds;
    pollfd wakeup = {signalWakeup(), POLLIN, 0};
    poll(&wakeup, 1, timeout);
    clearSignalWakeups();
}

void closeMountWatch(MountWatch& /*watch*/) {}
