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

MountMatch awaitDrive(const char* mountPattern, long long milliseconds)
{
    // Watched before the table is read again: no mount can come unseen in between.
    MountWatch watch;
    openMountWatch(watch);
    bool lineDrawn = drawWaitLine("waiting for a drive that matches ", mountPattern);
    long long deadline = millisecondsNow() + milliseconds;
    MountMatch match = findMountPoint(mountPattern);
    for (long long left = milliseconds; !match.found && left > 0 && caughtStopSignal() == 0;
         left = deadline - millisecondsNow()) {
        awaitMountChange(watch, deadline);
        if (caughtStopSignal() == 0) {
            match = findMountPoint(mountPattern);
        }
    }
    closeMountWatch(watch);
    eraseWaitLine(lineDrawn);
    return match;
}

} // namespace

MountMatch waitForDrive(const char* mountPattern, long long milliseconds)
{
    return withRunSignals(StopSignals::answered, [&] { return awaitDrive(mountPattern, milliseconds); });
}

MountMatch findDrive(const char* mountPattern, bool waiting, long long waitUntil)
{
    MountMatch match = findMountPoint(mountPattern);
    long long waitLeft = waitUntil - millisecondsNow();
    if (!match.found && waiting && waitLeft > 0) {
        match = waitForDrive(mountPattern, waitLeft);
    }
    return match;
}

namespace {

// Looks again until no new board has appeared for a second, within waitUntil.
void awaitQuietSecond(const char* mountPattern, long long waitUntil, EveryMatch& boards)
{
    // Watched before the table is read again: no mount can come unseen in between.
    MountWatch watch;
    openMountWatch(watch);
    findEveryMountPoint(mountPattern, boards);
    long long quietUntil = millisecondsNow() + kQuietSecondMilliseconds;
    for (;;) {
        long long left = (quietUntil < waitUntil ? quietUntil : waitUntil) - millisecondsNow();
        if (left <= 0 || caughtStopSignal() != 0) {
            break;
        }
        awaitMountChange(watch, millisecondsNow() + left);
        if (caughtStopSignal() != 0) {
            break;
        }
        EveryMatch& now = boardsNow;
        findEveryMountPoint(mountPattern, now);
        if (boardAppeared(boards, now)) {
            quietUntil = millisecondsNow() + kQuietSecondMilliseconds;
        }
        boards.count = now.count;
        boards.tooMany = now.tooMany;
        boards.tooLong = now.tooLong;
        boards.exact = now.exact;
        std::memcpy(boards.mountPoints, now.mountPoints, static_cast<std::size_t>(now.count) * sizeof now.mountPoints[0]);
    }
    closeMountWatch(watch);
}

} // namespace

void findEveryDrive(const char* mountPattern, bool waiting, long long waitUntil, EveryMatch& boards)
{
    findEveryMountPoint(mountPattern, boards);
    if (!waiting) {
        return;
    }
    if (boards.count == 0) {
        MountMatch first = waitForDrive(mountPattern, waitUntil - millisecondsNow());
        if (!first.found) {
            return;
        }
    }
    withRunSignals(StopSignals::answered, [&] { awaitQuietSecond(mountPattern, waitUntil, boards); });
}
