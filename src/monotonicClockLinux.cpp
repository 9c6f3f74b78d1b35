// Linux: CLOCK_MONOTONIC never steps; it stands still while the machine sleeps.
#include "timing.h"

#include <time.h>

long long millisecondsNow()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
