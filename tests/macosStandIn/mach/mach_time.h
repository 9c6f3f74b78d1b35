// Stand-in for macOS's monotonic clock: ticks of the Linux CLOCK_MONOTONIC, with a
// tick of its own length, so that the conversion is exercised (see machTime.cpp).
#pragma once

#include <cstdint>

struct mach_timebase_info_data_t {
    std::uint32_t numer;
    std::uint32_t denom;
};

std::uint64_t mach_absolute_time();
int mach_timebase_info(mach_timebase_info_data_t* info);
