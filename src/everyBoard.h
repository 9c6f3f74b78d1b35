// Many boards of one kind in one run (--all, --each), and the list of those that a
// fragment matches (--list). The boards are found as the single run finds its one
// (driveWait), and each board's run is the single run's (boardRun), in a process
// of its own.
#pragma once

#include "toolRecords.h"

// Prints every mount directory that matches options' fragment (up to 1024), one a
// line, in the mount table's order (the last is the one that a run without --all
// picks), then a line for each that it left out; with --wait, waits for one
// first. Returns 0, or -1 after the not-found line, when it left one out, or when
// the list could not be written.
int listEveryBoard(const ToolOptions& options);

// Flashes every board whose mount directory matches, all at once: one run of a
// single board's steps each, in a process of its own, whose lines are passed on
// with the board's directory in front. What every board needs is checked once
// first. One progress line on a terminal for them all; a last line for several
// boards that says how many have the image, also after a stop signal, which is
// passed on to every board's run. With --wait: waits for the first drive, then
// until no new one has appeared for a second, and a board whose drive goes before
// it is held is waited for again. Returns 0 when every board has the image (and
// none reported a failure), -1 otherwise.
int flashEveryBoard(const ToolOptions& options);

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

// The single run with --json: finds the board (waiting for it with --wait), runs
// its flash in a process of its own, and tells its outcome as a JSON line.
int flashOneBoardAsJson(const ToolOptions& options);
