#include "eachBoard.h"

#include "boardRuns.h"
#include "deadlines.h"
#include "deviceCopy.h"
#include "mountLookup.h"
#include "mountWatch.h"
#include "progressLine.h"
#include "runSignals.h"
#include "terminalText.h"
#include "timing.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// The matches of each look; too large for the stack.
EveryMatch boardsNow;

// --each: the boards begun, known by their mount while it stays (so that a board
// that stays mounted is not flashed again, and a mount whose identity the system
// hands on to a new drive once it has gone is no board's); and the boards done,
// for the last line.
struct EachLine {
    int knownCount;
    unsigned long long known[kMatchesMost];
    // The USB devices of the boards begun, for the whole run: a board with one is
    // known by it (its serial, else its port), wherever it comes back.
    int knownDeviceCount;
    UsbDevice knownDevices[kMatchesMost];
    long long begun;
    long long done;
    long long flashed;
    long long keeping;     // boards done, or stopped, that keep the image
    bool outputFailed;     // standard output or the JSON Lines could not be written
    int failedListed;
    PathField failed[kMatchesMost];      // the failed boards' directories, in the order done
    int keepingListed;
    PathField keepingBoards[kMatchesMost];
};

EachLine eachLine;

bool knownMount(unsigned long long mount)
{
    for (int index = 0; index < eachLine.knownCount; ++index) {
        if (eachLine.known[index] == mount) {
            return true;
        }
    }
    return false;
}

void knowMount(unsigned long long mount)
{
    if (!knownMount(mount) && eachLine.knownCount < kMatchesMost) {
        eachLine.known[eachLine.knownCount++] = mount;
    }
}

// One look at the mount table: the identity of the drive on top at each match
// (0 where none), and which known mounts are still there.
struct MountLook {
    const EveryMatch* matches;
    unsigned long long identities[kMatchesMost];
    bool stillMounted[kMatchesMost];
};

MountLook mountLook;

void lookAtMount(const MountEntry& entry, void* context)
{
    MountLook& look = *static_cast<MountLook*>(context);
    const char* mountDirectory = entry.directory;
    unsigned long long mount = entry.mount;
    for (int index = 0; index < look.matches->count; ++index) {
        // The one listed last at a directory is on top.
        if (std::strcmp(look.matches->mountPoints[index], mountDirectory) == 0) {
            look.identities[index] = mount;
        }
    }
    for (int index = 0; index < eachLine.knownCount; ++index) {
        look.stillMounted[index] = look.stillMounted[index] || eachLine.known[index] == mount;
    }
}

// Looks at the matches' identities, and forgets the known mounts that have gone.
void lookAtMounts(const EveryMatch& matches)
{
    mountLook.matches = &matches;
    std::memset(mountLook.identities, 0, sizeof mountLook.identities);
    std::memset(mountLook.stillMounted, 0, sizeof mountLook.stillMounted);
    // A table that cannot be had now is looked at again at the next change.
    const char* failedCall = nullptr;
    if (listMounts(MountListing::identities, lookAtMount, &mountLook, failedCall) != MountTableRead::listed) {
        return;
    }
    int kept = 0;
    for (int index = 0; index < eachLine.knownCount; ++index) {
        if (mountLook.stillMounted[index]) {
            eachLine.known[kept++] = eachLine.known[index];
        }
    }
    eachLine.knownCount = kept;
}

void listBoard(PathField (&list)[kMatchesMost], int& listed, const char* mountPoint)
{
    if (listed < kMatchesMost) {
        std::memcpy(list[listed++], mountPoint, sizeof list[0]);
    }
}

// A board's run has ended: its line, and what the last line will say of it. The
// drive now at its directory is its own (its drive, or the board come back to
// hear its verdict): known, so that it is not flashed again.
void tellEachOutcome(BoardChild& child, Outcome outcome)
{
    if (outcome != Outcome::stopped) {
        ++eachLine.done;
        eachLine.flashed += outcome == Outcome::flashed;
        printShown("", child.mountPoint, outcome == Outcome::flashed ? ": flashed\n" : ": failed\n");
        if (outcome != Outcome::flashed) {
            listBoard(eachLine.failed, eachLine.failedListed, child.mountPoint);
        }
    }
    if (child.imageOnBoard) {
        ++eachLine.keeping;
        listBoard(eachLine.keepingBoards, eachLine.keepingListed, child.mountPoint);
    }
    EveryMatch& here = boardsNow;
    here.count = 1;
    std::memcpy(here.mountPoints[0], child.mountPoint, sizeof here.mountPoints[0]);
    lookAtMounts(here);
    if (mountLook.identities[0] != 0) {
        knowMount(mountLook.identities[0]);
    }
}

bool knownDevice(const UsbDevice& device)
{
    for (int index = 0; index < eachLine.knownDeviceCount; ++index) {
        if (isSameBoard(eachLine.knownDevices[index], device)) {
            return true;
        }
    }
    return false;
}

// Whether a board's run in one of the slots is on the drive at mountPoint (its
// own drive, or the board come back there for its verdict).
bool runAt(const char* mountPoint, int slots)
{
    for (int board = 0; board < slots; ++board) {
        if (boardChild(board).process > 0 && !boardChild(board).ended &&
            std::strcmp(boardChild(board).mountPoint, mountPoint) == 0) {
            return true;
        }
    }
    return false;
}

// The stop signals, Ctrl-Z and fg go to the runs that have not been reaped.
void passSignalsToRuns(pid_t& group, int slots)
{
    pid_t runs[kBoardsMost];
    int running = 0;
    for (int board = 0; board < slots; ++board) {
        if (boardChild(board).process > 0) {
            runs[running++] = boardChild(board).process;
        }
    }
    if (running == 0) {
        group = 0;
    }
    passSignalsTo(group, runs, running);
}

// Starts a run for every matching drive that no run has had, in free slots.
// Returns how many it started.
int takeNewBoards(const ToolOptions& options, int progress, pid_t& group, int& slots)
{
    EveryMatch& matches = boardsNow;
    findEveryMountPoint(driveWanted(options), matches, true);
    lookAtMounts(matches);
    int started = 0;
    for (int index = 0; index < matches.count; ++index) {
        bool more = options.boardCount < 0 || eachLine.begun < options.boardCount;
        unsigned long long mount = mountLook.identities[index];
        const UsbDevice& device = matches.devices[index];
        if (!more || mount == 0 || knownMount(mount) || runAt(matches.mountPoints[index], slots) ||
            knownDevice(device)) {
            continue;
        }
        int board = 0;
        while (board < kBoardsMost && boardChild(board).process > 0 && !boardChild(board).ended) {
            ++board;
        }
        if (board == kBoardsMost) {
            break;
        }
        BoardChild& child = boardChild(board);
        child = {};
        std::memcpy(child.mountPoint, matches.mountPoints[index], sizeof child.mountPoint);
        child.mount = mount;
        child.device = device;
        if (device.found && (device.serial[0] != '\0' || device.port[0] != '\0') &&
            eachLine.knownDeviceCount < kMatchesMost) {
            eachLine.knownDevices[eachLine.knownDeviceCount++] = device;
        }
        announceCopy(options.sourcePath, child.mountPoint);
        if (!standardOutputWritten()) {
            eachLine.outputFailed = true;
            child.process = 0;
            return started;
        }
        ++eachLine.begun;
        // A stop that comes while the run is being started waits until the run is
        // one of those that the signals go to (a Ctrl-Z goes to each one by itself).
        blockStopSignals(true);
        if (startBoardRun(options, board, progress, 0, true, group)) {
            ++started;
        } else {
            tellEachOutcome(child, Outcome::failed);
        }
        slots = board + 1 > slots ? board + 1 : slots;
        passSignalsToRuns(group, slots);
        blockStopSignals(false);
    }
    return started;
}

void printListed(const char* separator, const PathField (&list)[kMatchesMost], int listed, long long count)
{
    for (int index = 0; index < listed; ++index) {
        printShown(separator, list[index], "");
        separator = ", ";
    }
    if (count > listed) {
        std::printf("%sand %lld more", separator, count - listed);
    }
}

// The boards' runs of flashEachBoard, with the run's signals taken over.
int followEachBoard(const ToolOptions& options)
{
    int progress[2];
    makePipe(progress);
    for (int end : progress) {
        if (end >= 0) {
            fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
        }
    }
    ProgressLine line = startProgress(options.copyName);
    line.boards = 0;
    // Watched before the table is read: no mount can come unseen in between.
    MountWatch watch;
    openMountWatch(watch);
    bool waiting = options.waitMilliseconds >= 0;
    long long quietUntil = waiting ? millisecondsNow() + options.waitMilliseconds : LLONG_MAX;
    pid_t group = 0;
    int slots = 0;
    bool lookAgain = true;
    for (;;) {
        bool taking = caughtStopSignal() == 0 && !eachLine.outputFailed && !jsonWriteFailed() &&
                      (options.boardCount < 0 || eachLine.begun < options.boardCount) &&
                      millisecondsNow() < quietUntil;
        if (taking && lookAgain) {
            lookAgain = false;
            if (takeNewBoards(options, progress[1], group, slots) > 0) {
                passSignalsToRuns(group, slots);
                if (waiting) {
                    quietUntil = millisecondsNow() + options.waitMilliseconds;
                }
            }
        }
        int running = 0;
        for (int board = 0; board < slots; ++board) {
            running += boardChild(board).process > 0;
        }
        if (!taking && running == 0) {
            break;
        }
        pollfd waits[kBoardWaitsMost];
        int watched = boardWaits(waits, slots, progress[0], taking ? watch.descriptor : -1);
        long long timeout = kFollowBoardsMilliseconds;
        if (taking && waiting && quietUntil - millisecondsNow() < timeout) {
            timeout = quietUntil - millisecondsNow() > 0 ? quietUntil - millisecondsNow() : 0;
        }
        // Without the table to watch, look again a few times a second.
        if (taking && watch.descriptor < 0 && timeout > kLookAgainMilliseconds) {
            timeout = kLookAgainMilliseconds;
        }
        awaitReady(waits, watched, millisecondsNow() + timeout);
        lookAgain = watch.descriptor < 0 || (taking && (waits[1].revents & (POLLPRI | POLLERR)) != 0);
        readProgress(progress[0], slots, line);
        followBoardRuns(slots, line, true, tellEachOutcome);
        // A run that has ended leaves its slot: the signals go to the others first.
        bool reaped = false;
        for (int board = 0; board < slots; ++board) {
            if (boardChild(board).process > 0 && boardChild(board).ended) {
                pid_t process = boardChild(board).process;
                boardChild(board).process = 0;
                passSignalsToRuns(group, slots);
                boardChild(board).process = process;
                reapBoardRun(boardChild(board));
                boardChild(board).process = 0;
                reaped = true;
            }
        }
        // A free slot may take a board that waited for one.
        lookAgain = lookAgain || reaped;
    }
    closeMountWatch(watch);
    for (int end : progress) {
        if (end >= 0) {
            close(end);
        }
    }
    passSignalsTo(0);
    bool none = eachLine.begun == 0;
    if (caughtStopSignal() != 0) {
        std::printf("stopped: %lld of %lld boards have the image", eachLine.keeping, eachLine.begun);
        printListed(": ", eachLine.keepingBoards, eachLine.keepingListed, eachLine.keeping);
        std::printf("\n");
    } else if (none) {
        reportNotFound(driveWanted(options), true);
    } else {
        std::printf("%lld of %lld boards flashed", eachLine.flashed, eachLine.done);
        printListed("; failed: ", eachLine.failed, eachLine.failedListed, eachLine.done - eachLine.flashed);
        std::printf("\n");
    }
    bool written = standardOutputWritten() && jsonLinesWritten() && !eachLine.outputFailed;
    return written && !none && eachLine.flashed == eachLine.done ? 0 : -1;
}

} // namespace

int flashEachBoard(const ToolOptions& options)
{
    if (!sourceServesEveryBoard(options.sourcePath, "--each")) {
        return -1;
    }
    noteEveryImageSize(options.sourcePath);
    return withRunSignals(StopSignals::answered, [&] { return followEachBoard(options); });
}
