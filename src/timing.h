// The time for the tool's own deadlines: no timer that a caller may own (an alarm
// inherited across exec) and no signal, only the time of day and poll's timeout.
#pragma once

#include <cerrno>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

inline long long millisecondsNow()
{
    timeval now = {};
    gettimeofday(&now, nullptr);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

// Waits up to milliseconds for the end of file of a pipe whose write ends the
// tool's children hold: true once the last of them has closed it (ended).
inline bool awaitEndOfFile(int descriptor, long long milliseconds)
{
    long long deadline = millisecondsNow() + milliseconds;
    for (long long left = milliseconds; left > 0; left = deadline - millisecondsNow()) {
        pollfd end = {descriptor, POLLIN, 0};
        // A clock set back gives no longer a wait than was asked for.
        int ready = poll(&end, 1, static_cast<int>(left < milliseconds ? left : milliseconds));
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
