#include "driveWait.h"

#include "mountLookup.h"
#include "mountWatch.h"
#include "runSignals.h"
#include "terminalText.h"
#include "timing.h"

#include <climits>

MountMatch waitForDrive(const char* mountPattern, long long milliseconds)
{
    takeOverSignals();
    blockStopSignals(false);
    // Watched before the table is read again: no mount can come unseen in between.
    MountWatch watch;
    openMountWatch(watch);
    bool lineDrawn = drawWaitLine("waiting for a drive that matches ", mountPattern);
    long long deadline = millisecondsNow() + milliseconds;
    MountMatch match = findMountPoint(mountPattern);
    for (long long left = milliseconds; !match.found && left > 0 && caughtStopSignal() == 0;
         left = deadline - millisecondsNow()) {
        awaitMountChange(watch, static_cast<int>(left < INT_MAX ? left : INT_MAX));
        if (caughtStopSignal() == 0) {
            match = findMountPoint(mountPattern);
        }
    }
    closeMountWatch(watch);
    eraseWaitLine(lineDrawn);
    giveBackSignals();
    return match;
}
