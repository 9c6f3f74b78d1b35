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
void closeMountWatch(MountWatch& watch);
