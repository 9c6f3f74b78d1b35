// The write-out of the copy to the device, in a process of its own: the tool stays
// free to draw the progress line and to answer a stop signal however long the
// drive takes, also when it stops answering and its writes never end.
#pragma once

#include "drive.h"

// Flushes the copy as flushCopy does, with the progress line for fileName while it
// runs, erased at the end. A stop signal ends it at once: the result is then
// stopped, and a write-out that the drive holds up is left to the kernel.
FlushOutcome writeOutCopy(int copy, const char* fileName);
