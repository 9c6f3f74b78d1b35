// A line of boards (--each): each board flashed once, as it is plugged in.
#pragma once

#include "toolRecords.h"

// --each: waits for matching drives and flashes each new one once, as it appears
// (several at once when they come together), in a run of its own as --all does,
// until stopped, until --count boards are done, or (--wait) until no new board has
// come for that long. A board is known by its mount while it stays, and by the
// drive at its directory when its run ends (its drive, or the board come back for
// its verdict). One line a board as its outcome is known, and a last line; after a
// stop, the runs in flight are stopped and the last line names the boards that
// keep the image. Returns 0 when every board done has the image and none
// reported, -1 otherwise (and when no board came).
int flashEachBoard(const ToolOptions& options);
