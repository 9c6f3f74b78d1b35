// Many boards of one kind in one run (--all), the list of those that a fragment
// matches (--list), and the single run with --json. The boards are found as the
// single run finds its one (driveWait), and their runs are boardRuns'.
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

// The single run with --json: finds the board (waiting for it with --wait), runs
// its flash in a process of its own, and tells its outcome as a JSON line.
int flashOneBoardAsJson(const ToolOptions& options);
