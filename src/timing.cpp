/*
 * Waits a limited time for a descriptor to reach its end, discarding the bytes that arrive before
 * it.
 */
#include "timing.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <unistd.h>

bool awaitEndOfFile(int descriptor, long long milliseconds)
{
    long long deadline = millisecondsNow() + milliseconds;
    // Bytes and EINTR use up the one deadline instead of restarting it; zero milliseconds returns
    // false without polling.
    for (long long left = milliseconds; left > 0; left = deadline - millisecondsNow()) {
        pollfd end = {descriptor, POLLIN, 0};
        int ready = poll(&end, 1, static_cast<int>(left < INT_MAX ? left : INT_MAX));
        char ignored = 0;
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready > 0 && read(descriptor, &ignored, 1) <= 0) {
            return true;
        }
    }
    return false;
}
