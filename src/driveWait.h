// Finding the boards' drives, and waiting for them to be mounted (--wait):
// bootloaders show their drive a moment after a button press or a reset. The
// single run and --all find and wait with this code alike, over the search
// (mountLookup) and the table's watch (mountWatch).
#pragma once

#include "toolRecords.h"

// Looks for a mount directory that matches mountPattern until one is mounted or
// milliseconds have passed, waking only when the mount table changes. A stop
// signal while it waits ends the tool by that signal, with nothing done.
MountMatch waitForDrive(const DriveWanted& wanted, long long milliseconds);

// The drive wanted (the last match), and when it is not mounted
// and waiting, the one mounted before waitUntil (a time of millisecondsNow()).
MountMatch findDrive(const DriveWanted& wanted, bool waiting, long long waitUntil);

// Every drive wanted (with its USB device, for a list). When waiting: looks until at least one
// drive matches, up to waitUntil, and then, for several boards plugged in
// together, until no new one has appeared for a second (a second from the start
// when they are all there at once: more may be on their way). The boards are
// those that the last look found.
void findEveryDrive(const DriveWanted& wanted, bool forList, bool waiting, long long waitUntil, EveryMatch& boards);
