// Every deadline and pause of the tool in one table, in milliseconds on the clock
// of timing.h: what a stopped run may take follows from it (kStopBoundMilliseconds,
// which README and the man page state as "about 6 seconds"). Depends on nothing.
#pragma once

// Looking again where nothing tells of a change: the mount table where it cannot
// be watched (macOS, or Linux without the table open), a wait without the stop
// wake-up, a report that may appear on a drive that stays, a drive that the table
// still lists though it went before it was held (a link put in place of its
// directory), and the resending of a pause to a board's run that has not stopped.
constexpr long long kLookAgainMilliseconds = 100;
// The progress line is drawn at most this often, and scp's copy looked at as often.
constexpr long long kRedrawMilliseconds = 200;
constexpr long long kCopyTickMilliseconds = 200;
// --all's and --each's board runs are looked at (ended, stopped) at least this often.
constexpr long long kFollowBoardsMilliseconds = 200;
// A child that is about to end is looked at this often (its reap, its group).
constexpr long long kChildLookMilliseconds = 1;

// Several boards plugged in together: the look for every drive goes on until no
// new one has appeared for this long.
constexpr long long kQuietSecondMilliseconds = 1000;

// A copy that has not ended this long after a stop signal (it ignores the signal,
// or waits for a part of itself that does) is ended outright.
constexpr long long kStopGraceMilliseconds = 3000;
// How long the tool waits for what is left of a copy that has ended. After a stop
// the copy has had its time: a part of it that a hanging drive holds, which not
// even SIGKILL can end, is waited for briefly.
constexpr long long kRestOfCopyMilliseconds = 2000;
constexpr long long kRestOfStoppedCopyMilliseconds = 500;

// How long a look at the drive (a stamp, a check of the copy) may take.
constexpr long long kDriveLookMilliseconds = 10000;
// A look at the copy while scp writes it that takes longer is taken for a drive
// that does not answer: the line stops moving rather than start worker after
// worker on a drive that hangs.
constexpr long long kCopyLookMilliseconds = 1000;
// A write-out takes what the device takes, but a drive that says nothing for too
// long does not answer. Each word of the write-out gives it 10 seconds for the
// next, plus the time that the bytes it may still send before that word take at
// 32 KiB/s, far below the slowest board's speed: where the system tells how far
// the data has got (Linux), what is on its way; where it tells nothing (macOS's
// one flush, and Linux's flush of the file system's records after the data), the
// whole image, whose size those records grow with. On a drive mounted "sync" the
// data is on the device before the write-out begins: the bound is the image's
// size, never the time that the write-out has taken so far.
constexpr long long kWriteOutQuietMilliseconds = 10000;
constexpr long long kSlowestBytesPerSecond = 32 * 1024;
// A drive that stalls holds every call on it for as long as it stalls: a stopped
// run must still end soon after its stop. The removal of a failed or stopped run's
// copy gets this long; the close of the hold on the worker as long.
constexpr long long kRemovalMilliseconds = 2000;
constexpr long long kCloseMilliseconds = 2000;
// A task that is abandoned after a stop gets this long to end, so that a write-out
// that the drive does not hold up sends nothing more before the copy is removed.
constexpr long long kEndAfterStopMilliseconds = 500;
// A worker whose pipes have ended is reaped within this long, or left to the system.
constexpr long long kReapMilliseconds = 100;

// A look at the board's report that has not answered this long after the verdict's
// wait is over is given up.
constexpr long long kLookBeyondVerdictMilliseconds = 1000;

// Ctrl-Z under --all: each board's run is waited for until it shows stopped, at
// most this long (one held in a call that the kernel does not interrupt).
constexpr long long kPauseMembersMostMilliseconds = 10000;

// Once stopped, a run ends within this, whatever the drive does: the copy's grace,
// then what of the copy or of a check the drive holds, then the removal.
constexpr long long kHeldAfterStopMilliseconds =
    kRestOfStoppedCopyMilliseconds > kEndAfterStopMilliseconds ? kRestOfStoppedCopyMilliseconds
                                                               : kEndAfterStopMilliseconds;
constexpr long long kStopBoundMilliseconds =
    kStopGraceMilliseconds + kHeldAfterStopMilliseconds + kRemovalMilliseconds;
static_assert(kStopBoundMilliseconds > 5000 && kStopBoundMilliseconds <= 6000,
              "README and the man page say that a stopped run ends within about 6 seconds (3 + 0.5 + 2)");
