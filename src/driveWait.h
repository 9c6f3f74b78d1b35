// Waiting for the board's drive to be mounted (--wait): bootloaders show their
// drive a moment after a button press or a reset.
#pragma once

#include "toolRecords.h"

// Looks for a mount directory that matches mountPattern until one is mounted or
// milliseconds have passed, waking only when the mount table changes. A stop
// signal while it waits ends the tool by that signal, with nothing done.
MountMatch waitForDrive(const char* mountPattern, long long milliseconds);
