#include <mach/mach_time.h>

#include <time.h>

// A tick of 125/3 ns, as on some Macs: the tool must scale ticks, not take them for nanoseconds.
std::uint64_t mach_absolute_time()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t nanoseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL + now.tv_nsec;
    return nanoseconds * 3 / 125;
}

int mach_timebase_info(mach_timebase_info_data_t* info)
{
    info->numer = 125;
    info->denom = 3;
    return 0;
}
