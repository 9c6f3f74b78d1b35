// Linux: poll on the mount table wakes (POLLPRI, POLLERR) once the mount table of
// the tool's namespace has changed since the last poll; nothing is spent meanwhile.
#include "mountWatch.h"

#include "deadlines.h"
#include "runSignals.h"
#include "timing.h"

#include <fcntl.h>
#include <unistd.h>

void openMountWatch(MountWatch& watch)
{
    watch.descriptor = open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
}

void awaitMountChange(MountWatch& watch, long long deadline)
{
    // Without the table to watch, look again a few times a second.
    long long lookAgainAt = millisecondsNow() + kLookAgainMilliseconds;
    pollfd table = {watch.descriptor, POLLPRI, 0};
    awaitReady(&table, 1, watch.descriptor < 0 && (deadline < 0 || deadline > lookAgainAt) ? lookAgainAt : deadline);
}

void closeMountWatch(MountWatch& watch)
{
    if (watch.descriptor >= 0) {
        close(watch.descriptor);
        watch.descriptor = -1;
    }
}
