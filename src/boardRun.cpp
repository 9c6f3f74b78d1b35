#include "boardRun.h"

#include "boardVerdict.h"
#include "copyOnBoard.h"
#include "deadlines.h"
#include "deviceCopy.h"
#include "drive.h"
#include "driveWait.h"
#include "driveWorker.h"
#include "mountLookup.h"
#include "runSignals.h"
#include "sourceImage.h"
#include "terminalText.h"
#include "timing.h"
#include "toolRecords.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace {

int deliveryNotice = -1;

} // namespace

BoardRun boardRunOf(const ToolOptions& options)
{
    BoardRun run = {};
    run.copyName = options.copyName;
    run.verdictMilliseconds = options.verdictMilliseconds;
    run.waitingForDrive = false;
    run.announced = false;
    run.comebackNumbered = true;
    run.holdFound = wantsDevice(driveWanted(options));
    return run;
}

void tellDeliveryTo(int descriptor)
{
    deliveryNotice = descriptor;
}

namespace {

// The run on the held drive, from the checks before the copy to the verdict.
int copyOntoHeldDrive(const char* sourcePath, HeldDrive& drive, const BoardRun& run, int& writeError)
{
    SourceImage source;
    if (!copyNeedsAtHand(sourcePath, source)) {
        return -1;
    }
    OperandField sourceOperand;
    OperandField targetOperand;
    const char* copiedFileName = run.copyName;
    makeOperandLocal(sourcePath, nullptr, sourceOperand);
    makeOperandLocal(drive.mountPoint, copiedFileName, targetOperand);
    char scpName[] = "scp";
    char endOfOptions[] = "--";
    char* arguments[] = {scpName, endOfOptions, sourceOperand, targetOperand, nullptr};
    NameOnDrive before = noteCopyBefore(drive, copiedFileName);
    ReportBefore reportBefore = {};
    reportBefore.report.answered = true;
    // The board's USB device, which the verdict follows wherever its drive comes back.
    UsbDevice board = {};
    if (before.answered && run.verdictMilliseconds >= 0) {
        reportBefore = noteReportBefore(drive, copiedFileName, run.comebackNumbered, board);
    }
    // A stop before scp has started ends the run with nothing written.
    if (caughtStopSignal() != 0) {
        return -1;
    }
    if (!before.answered || !reportBefore.report.answered) {
        reportNoAnswer(drive.mountPoint, "nothing was copied");
        return -1;
    }
    if (reportNameTaken(before, drive.mountPoint, copiedFileName)) {
        return -1;
    }
    CopyWatch watch;
    watchCopy(watch, drive, copiedFileName, source.noted ? source.stamp.size : -1);
    CopyJobEnd job = runCopyJob(arguments, copyWatchTick(watch));
    endCopyWatch(watch);
    int status = writeOutAndJudgeCopy(job, drive, sourcePath, copiedFileName, source);
    if (writeError == 0) {
        writeError = job.outputError;
    }
    // Output that can no longer be written (the tool's, or scp's passed on) fails
    // the run, as any failure does.
    if (status != 0 || writeError != 0 || !outputWritten(writeError)) {
        removeLeftoverCopy(before, drive, copiedFileName);
        return -1;
    }
    if (deliveryNotice >= 0) {
        char delivered = 1;
        ssize_t ignored = write(deliveryNotice, &delivered, 1);
        (void)ignored;
    }
    if (run.verdictMilliseconds >= 0 && caughtStopSignal() == 0) {
        // The image is on the board: whatever the board says of it, it stays there.
        status = awaitBoardVerdict(reportBefore, board, drive, copiedFileName, run.verdictMilliseconds,
                                   run.comebackNumbered);
    }
    return status;
}

} // namespace

int copyToDevice(const char* sourcePath, const char* mountPoint, const BoardRun& run)
{
    HeldDrive drive;
    HoldResult hold = holdDrive(mountPoint, drive);
    // Another device's drive at the directory now is not the board that was asked for.
    if (hold == HoldResult::held && run.holdFound && drive.mount != run.foundMount) {
        releaseDrive(drive);
        hold = HoldResult::driveGone;
    }
    if (hold == HoldResult::driveGone && run.waitingForDrive) {
        return kDriveGoneBeforeHeld;
    }
    if (!run.announced) {
        announceCopy(sourcePath, mountPoint);
    }
    // The announcement must come before anything that scp prints into the same pipe
    // or log; where it cannot be written at all, nothing is copied.
    int writeError = 0;
    if (!outputWritten(writeError)) {
        releaseDrive(drive);
        errno = writeError;
        std::perror("write");
        return -1;
    }
    if (hold == HoldResult::driveGone) {
        reportDriveGone(mountPoint);
        return -1;
    }
    if (hold == HoldResult::failed) {
        return -1;
    }
    keepInWorker(drive.hold);
    // From here to the end a stop signal is the run's to answer: it stops the copy
    // or the write-out, and the run ends by it once the copy is taken off the drive.
    return withRunSignals(StopSignals::answered, [&] {
        int status = copyOntoHeldDrive(sourcePath, drive, run, writeError);
        endDriveWorker();
        releaseDrive(drive);
        bool written = outputWritten(writeError);
        if (!written || writeError != 0) {
            errno = writeError;
            std::perror("write");
            status = -1;
        }
        return status;
    });
}

namespace {

// Whether the single run may go on with match: a drive that matches, at a
// directory that fits. Says why not.
bool matchTaken(const MountMatch& match, const DriveWanted& wanted)
{
    if (!match.found) {
        reportNotFound(wanted, true);
        return false;
    }
    if (match.mountPointTooLong) {
        char described[3 * kPathFieldSize + 64];
        describeWanted(wanted, described, sizeof described);
        printShown("the mount directory matching ", described, "");
        std::printf(" is longer than %zu bytes\n", kPathFieldMaxLength);
        return false;
    }
    return true;
}

// The run of one board at match, found through pattern. With --wait, a drive that
// shows and goes again before it is held is looked for again through pattern a
// moment later, and waited for while time is left (bootloaders show their drive
// twice). The single run (alone) goes on with what that look finds, and ends with
// the not-found line when it finds none; a board of --all stays at its directory,
// where the run then says that the drive went.
int flashBoard(const ToolOptions& options, const DriveWanted& pattern, MountMatch match, BoardRun run, long long waitUntil,
               bool alone)
{
    bool waiting = options.waitMilliseconds >= 0;
    for (;;) {
        if (alone && !matchTaken(match, pattern)) {
            return -1;
        }
        run.waitingForDrive = waiting && millisecondsNow() < waitUntil;
        run.foundMount = match.mount;
        int copied = copyToDevice(options.sourcePath, match.mountPoint, run);
        if (copied != kDriveGoneBeforeHeld) {
            return copied;
        }
        // A table that still lists it (a link put in place of its directory) is
        // looked at again a moment later, not over and over.
        awaitReady(nullptr, 0, millisecondsNow() + kLookAgainMilliseconds);
        MountMatch again = findDrive(pattern, waiting, waitUntil);
        if (alone) {
            match = again;
        } else if (again.found) {
            match.mount = again.mount;
        }
    }
}

} // namespace

int flashOneBoard(const ToolOptions& options)
{
    bool waiting = options.waitMilliseconds >= 0;
    long long waitUntil = waiting ? millisecondsNow() + options.waitMilliseconds : 0;
    DriveWanted wanted = driveWanted(options);
    MountMatch match = findDrive(wanted, waiting, waitUntil);
    return flashBoard(options, wanted, match, boardRunOf(options), waitUntil, true);
}

int flashBoardAt(const ToolOptions& options, const char* mountPoint, unsigned long long mount, BoardRun run,
                 long long waitUntil)
{
    // With a "/" behind it, the directory names that drive alone, not its BOARD1.
    char wholeDirectory[kPathFieldSize + 1];
    std::snprintf(wholeDirectory, sizeof wholeDirectory, "%s/", mountPoint);
    MountMatch match = {};
    match.found = true;
    match.mount = mount;
    std::snprintf(match.mountPoint, sizeof match.mountPoint, "%s", mountPoint);
    DriveWanted wanted = {wholeDirectory, options.serial, options.port};
    return flashBoard(options, wanted, match, run, waitUntil, false);
}
