// The time for the tool's own deadlines: no timer that a caller may own (an alarm
// inherited across exec) and no signal, only the time of day and poll's timeout.
#pragma once

#include <sys/time.h>

inline long long millisecondsNow()
{
    timeval now = {};
    gettimeofday(&now, nullptr);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}
