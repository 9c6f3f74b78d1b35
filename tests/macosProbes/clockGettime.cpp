// A call that macOS 10.11 lacks (clock_gettime came with 10.12).
#include <ctime>

namespace {
timespec now;
int probe = clock_gettime(CLOCK_MONOTONIC, &now);
} // namespace
