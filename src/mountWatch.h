// Waiting for the mount table to change: the Linux kernel says when it has
// (mountWatchLinux), macOS does not (mountWatchMacos).
#pragma once

struct MountWatch {
    int descriptor;  // Linux: the mount table, open; -1 where none is
};

// Starts watching: every change from now on wakes the next wait.
void openMountWatch(MountWatch& watch);
// Waits until the mount table may have changed, a handled signal came (see
// runSignals' awaitReady), or deadline (a time of millisecondsNow()) has passed.
void awaitMountChange(MountWatch& watch, long long deadline);
// Whether the mount table may have changed since the watch was opened, waited on or
// last asked, without waiting: Linux asks the kernel; without the table to watch,
// and on macOS, it cannot tell, and says so (true).
bool mountTableChanged(const MountWatch& watch);
void closeMountWatch(MountWatch& watch);
