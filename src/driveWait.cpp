/*
 * Looks up matching drives in the mount table and, where the caller allows it, waits for them to
 * be mounted. Both waits follow one order: open the watch, read the table, then sleep until the
 * table changes or the time is up, and read again. Times are absolute on the millisecondsNow()
 * clock, except the length handed to waitForDrive. The list search first waits for a single match,
 * then keeps looking until the set has stopped growing.
 */
#include "driveWait.h"

#include "deadlines.h"
#include "mountLookup.h"
#include "mountWatch.h"
#include "runSignals.h"
#include "terminalText.h"
#include "timing.h"

#include <cstring>

namespace {

// The boards of a later look; too large for the stack.
EveryMatch boardsNow;

// Whether a directory in now was not among those in before: a board has appeared.
bool boardAppeared(const EveryMatch& before, const EveryMatch& now)
{
    // Only growth counts: from A and B to A alone gives false, to A and C gives true. A board
    // remounted at its old directory between two looks is not new.
    for (int board = 0; board < now.count; ++board) {
        bool seen = false;
        for (int earlier = 0; earlier < before.count && !seen; ++earlier) {
            seen = std::strcmp(before.mountPoints[earlier], now.mountPoints[board]) == 0;
        }
        if (!seen) {
            return true;
        }
    }
    return false;
}

} // namespace

namespace {

MountMatch awaitDrive(const DriveWanted& wanted, long long milliseconds)
{
    // Watched before the table is read again: no mount can come unseen in between.
    MountWatch watch;
    openMountWatch(watch);
    char described[3 * kPathFieldSize + 64];
    describeWanted(wanted, described, sizeof described);
    bool lineDrawn = drawWaitLine(wantsDevice(wanted) ? "waiting for " : "waiting for a drive that matches ", described);
    // Fixed once, so wake-ups for unrelated mounts do not lengthen the wait.
    long long deadline = millisecondsNow() + milliseconds;
    MountMatch match = findMountPoint(wanted);
    // A stop signal ends the loop instead of returning, so the watch is still closed and the line
    // erased.
    for (long long left = milliseconds; !match.found && left > 0 && caughtStopSignal() == 0;
         left = deadline - millisecondsNow()) {
        awaitMountChange(watch, deadline);
        if (caughtStopSignal() == 0) {
            match = findMountPoint(wanted);
        }
    }
    closeMountWatch(watch);
    eraseWaitLine(lineDrawn);
    return match;
}

} // namespace

MountMatch waitForDrive(const DriveWanted& wanted, long long milliseconds)
{
    return withRunSignals(StopSignals::answered, [&] { return awaitDrive(wanted, milliseconds); });
}

MountMatch findDrive(const DriveWanted& wanted, bool waiting, long long waitUntil)
{
    MountMatch match = findMountPoint(wanted);
    // Taken after the look, so the time it used comes off the wait.
    long long waitLeft = waitUntil - millisecondsNow();
    if (!match.found && waiting && waitLeft > 0) {
        match = waitForDrive(wanted, waitLeft);
    }
    return match;
}

namespace {

// Looks again until no new board has appeared for a second, within waitUntil.
void awaitQuietSecond(const DriveWanted& wanted, bool forList, long long waitUntil, EveryMatch& boards)
{
    // Watched before the table is read again: no mount can come unseen in between.
    MountWatch watch;
    openMountWatch(watch);
    findEveryMountPoint(wanted, boards, forList);
    long long quietUntil = millisecondsNow() + kQuietSecondMilliseconds;
    for (;;) {
        // The nearer limit wins: with quietUntil 5000, waitUntil 4600 and the clock at 4200, 400
        // milliseconds are left.
        long long left = (quietUntil < waitUntil ? quietUntil : waitUntil) - millisecondsNow();
        if (left <= 0 || caughtStopSignal() != 0) {
            break;
        }
        awaitMountChange(watch, millisecondsNow() + left);
        if (caughtStopSignal() != 0) {
            break;
        }
        EveryMatch& now = boardsNow;
        findEveryMountPoint(wanted, now, forList);
        // Must come before the copying below, which overwrites the earlier set.
        if (boardAppeared(boards, now)) {
            quietUntil = millisecondsNow() + kQuietSecondMilliseconds;
        }
        boards.count = now.count;
        boards.tooMany = now.tooMany;
        boards.tooLong = now.tooLong;
        boards.exact = now.exact;
        // Only the first count entries are copied; those beyond are stale.
        std::size_t count = static_cast<std::size_t>(now.count);
        std::memcpy(boards.mountPoints, now.mountPoints, count * sizeof now.mountPoints[0]);
        std::memcpy(boards.mounts, now.mounts, count * sizeof now.mounts[0]);
        std::memcpy(boards.devices, now.devices, count * sizeof now.devices[0]);
    }
    closeMountWatch(watch);
}

} // namespace

void findEveryDrive(const DriveWanted& wanted, bool forList, bool waiting, long long waitUntil, EveryMatch& boards)
{
    findEveryMountPoint(wanted, boards, forList);
    if (!waiting) {
        return;
    }
    if (boards.count == 0) {
        // This match only shows that a drive came; the search below fills boards afresh, even if
        // waitUntil has passed by then.
        MountMatch first = waitForDrive(wanted, waitUntil - millisecondsNow());
        if (!first.found) {
            return;
        }
    }
    withRunSignals(StopSignals::answered, [&] { awaitQuietSecond(wanted, forList, waitUntil, boards); });
}
