#include "deviceCopy.h"

#include "boardVerdict.h"
#include "copyJob.h"
#include "delivery.h"
#include "drive.h"
#include "leftoverCopy.h"
#include "toolRecords.h"
#include "runSignals.h"
#include "sourceImage.h"
#include "terminalText.h"

#include <cstdio>
#include <cstring>

namespace {

// "./" in front of a path of at most 255 bytes, and "/" behind it.
using OperandField = char[kPathFieldSize + 3];

// scp reads an operand as host:path when a colon comes before the first slash, and
// as an option when it starts with a dash; "./" in front keeps such a relative path
// a local file. A directory gets a trailing slash, so that a directory that has gone
// fails the copy instead of becoming a file of that name.
void makeOperandLocal(const char* path, bool directory, OperandField& operand)
{
    const char* colon = std::strchr(path, ':');
    const char* slash = std::strchr(path, '/');
    bool readAsHost = colon != nullptr && (slash == nullptr || colon < slash);
    bool needsPrefix = path[0] != '/' && (path[0] == '-' || readAsHost);
    std::size_t length = std::strlen(path);
    bool needsSlash = directory && (length == 0 || path[length - 1] != '/');
    std::snprintf(operand, sizeof operand, "%s%s%s", needsPrefix ? "./" : "", path, needsSlash ? "/" : "");
}

} // namespace

int copyToDevice(const char* sourcePath, const char* mountPoint, const char* mountPattern,
                 long long verdictMilliseconds)
{
    std::fputs("copying ", stdout);
    putShown(sourcePath, stdout);
    std::fputs(" to ", stdout);
    putShown(mountPoint, stdout);
    std::fputs("\n", stdout);
    // The announcement must come before anything that scp prints into the same pipe or log.
    std::fflush(stdout);

    SourceImage source = noteSource(sourcePath);
    if (source.directory) {
        // cp would say "-r not specified", an option that this tool does not have.
        printShown("", sourcePath, " is a directory, not a file: nothing was copied\n");
        return -1;
    }
    HeldDrive drive;
    switch (holdDrive(mountPoint, drive)) {
    case HoldResult::held:
        break;
    case HoldResult::driveGone:
        reportDriveGone(mountPoint);
        return -1;
    case HoldResult::failed:
        return -1;
    }
    OperandField sourceOperand;
    OperandField targetOperand;
    makeOperandLocal(sourcePath, false, sourceOperand);
    makeOperandLocal(mountPoint, true, targetOperand);
    char scpName[] = "scp";
    char endOfOptions[] = "--";
    char* arguments[] = {scpName, endOfOptions, sourceOperand, targetOperand, nullptr};
    const char* copiedFileName = lastPathComponent(sourcePath);
    CopyBefore before = noteCopyBefore(drive, mountPoint, copiedFileName);
    if (reportNameTaken(before, mountPoint, copiedFileName)) {
        releaseDrive(drive);
        return -1;
    }
    ReportBefore reportBefore = {};
    if (verdictMilliseconds >= 0) {
        reportBefore = noteReportBefore(mountPoint);
    }
    // From here to the end a stop signal is the run's to answer: it stops the copy
    // or the write-out, and the run ends by it once the copy is taken off the drive.
    takeOverSignals();
    CopyJobEnd job = runCopyJob(arguments);
    int status = judgeDelivery(job, drive, mountPoint, sourcePath, source);
    if (status != 0) {
        removeLeftoverCopy(before, drive, mountPoint, copiedFileName);
    } else if (verdictMilliseconds >= 0 && caughtStopSignal() == 0) {
        // The image is on the board: whatever the board says of it, it stays there.
        status = awaitBoardVerdict(reportBefore, drive, mountPoint, mountPattern, verdictMilliseconds);
    }
    releaseDrive(drive);
    std::fflush(stdout);
    giveBackSignals();
    return status;
}
