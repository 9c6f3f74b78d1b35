// Linux: poll on the mount table wakes (POLLPRI, POLLERR) once the mount table of
// the tool's namespace has changed since the last poll; nothing is spent meanwhile.
#include "mountWatch.h"

#include "runSignals.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

void openMountWatch(MountWatch& watch)
{
    watch.descriptor = open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
}

void awaitMountChange(MountWatch& watch, int timeoutMilliseconds)
{
    pollfd waits[2] = {{signalWakeup(), POLLIN, 0}, {watch.descriptor, POLLPRI, 0}};
    // Without the table to watch, look again a few times a second.
    constexpr int kLookAgain = 100;
    int timeout = timeoutMilliseconds;
    if (watch.descriptor < 0 && (timeout < 0 || timeout > kLookAgain)) {
        timeout = kLookAgain;
    }
    poll(waits, watch.descriptor >= 0 ? 2 : 1, timeout);
    clearSignalWakeups();
}

void closeMountWatch(MountWatch& watch)
{
    if (watch.descriptor >= 0) {
        close(watch.descriptor);
        watch.descriptor = -1;
    }
}
