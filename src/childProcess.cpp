#include "childProcess.h"

#include "runSignals.h"
#include "timing.h"

#include <unistd.h>

bool awaitPipeEnd(int descriptor, long long deadline)
{
    while (millisecondsNow() < deadline) {
        pollfd end = {descriptor, POLLIN, 0};
        int ready = awaitReady(&end, 1, deadline);
        char ignored = 0;
        if (ready < 0) {
            return false;
        }
        if (ready > 0 && read(descriptor, &ignored, 1) <= 0) {
            return true;
        }
    }
    return false;
}
