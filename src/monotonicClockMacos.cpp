// macOS 10.11 has no clock_gettime (10.12): mach_absolute_time counts ticks that
// never step, and mach_timebase_info says how long a tick is.
#include "timing.h"

#include <mach/mach_time.h>

long long millisecondsNow()
{
    static mach_timebase_info_data_t tick = {0, 0};
    if (tick.denom == 0) {
        mach_timebase_info(&tick);
    }
    // In two steps, so that a long uptime in nanoseconds does not overflow.
    unsigned long long ticks = mach_absolute_time();
    unsigned long long perMillisecond = 1000000ULL * tick.denom;
    return static_cast<long long>(ticks / perMillisecond * tick.numer +
                                  ticks % perMillisecond * tick.numer / perMillisecond);
}
