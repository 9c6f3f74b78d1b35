// One board's run, from the lookup of its drive to the run's status: finding or
// waiting for the drive (driveWait), the hold, the look before the copy, the
// announcement and scp (deviceCopy), the check, write-out and removal of the copy
// (copyOnBoard), the verdict (boardVerdict), and the look again after a drive that
// went before it was held. The single run (mirelto) and each board's run of --all
// and --each (boardRuns; everyBoard for a single board) run here.
#pragma once

#include "toolRecords.h"

// What copyToDevice returns, having printed nothing, when the drive went before it
// could be held and the run may wait for it again (--wait).
constexpr int kDriveGoneBeforeHeld = 1;

// How the run on one board goes.
struct BoardRun {
    const char* copyName;           // the copy's file name on the board
    long long verdictMilliseconds;  // --verdict, or -1
    bool waitingForDrive;           // a drive gone before it is held gives kDriveGoneBeforeHeld
    bool announced;                 // the copying line has been printed already
    bool comebackNumbered;          // the board may come back at its directory with a number
    // With --serial or --port: the mount that was found of the wanted device, which
    // must be the one held (not another board's mounted there since).
    bool holdFound;
    unsigned long long foundMount;
};

// The run of a board with options' name and verdict, not announced yet, and whose
// board may come back at its directory with a number.
BoardRun boardRunOf(const ToolOptions& options);

// In one board's run of several (--all): once the image is on the board, before
// any verdict, one byte goes to descriptor, so that a run stopped after that is
// still known to have left the image there.
void tellDeliveryTo(int descriptor);

// Holds the drive at mountPoint, prints the announcement, runs scp with the file and
// the copy's path on the drive as two local operands (passing on a stop signal while it
// runs), waits for it, checks that the copy is on the drive that was held and
// flushes it; with a verdict of 0 or more milliseconds, then waits that long for
// the board's own report (see boardVerdict). Returns 0 when the file has reached the
// device (and the board reported no failure), -1 otherwise (after saying why), or,
// when waitingForDrive, kDriveGoneBeforeHeld.
int copyToDevice(const char* sourcePath, const char* mountPoint, const BoardRun& run);

// The run of the one board that options name: finds its drive (waiting for it
// with --wait until the wait is over) and copies onto it; with --wait, a drive
// that shows and goes again before it is held is looked for again while time is
// left, and the run goes on with the drive that then matches. Returns the run's status.
int flashOneBoard(const ToolOptions& options);

// The run of one board of --all at mountPoint, which has been found: with --wait,
// a drive that goes before it is held is waited for again at that directory until
// waitUntil (a time of millisecondsNow()), as a single run waits for it.
// mount is the drive's (see MountMatch).
int flashBoardAt(const ToolOptions& options, const char* mountPoint, unsigned long long mount, BoardRun run,
                 long long waitUntil);
