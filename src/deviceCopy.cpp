#include "deviceCopy.h"

#include "boardVerdict.h"
#include "copyJob.h"
#include "delivery.h"
#include "drive.h"
#include "driveWorker.h"
#include "leftoverCopy.h"
#include "toolRecords.h"
#include "runSignals.h"
#include "sourceImage.h"
#include "terminalText.h"
#include "writeOut.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "./" in front of a path of at most 255 bytes, or of a directory and a file name
// of at most 255 bytes each joined by "/".
using OperandField = char[2 * kPathFieldSize + 2];

// scp reads an operand as host:path when a colon comes before the first slash, and
// as an option when it starts with a dash; "./" in front keeps such a relative path
// a local file. The target is the copy's own path, name joined to the directory,
// never the directory alone: cp then makes no other name of its own (a source such
// as <(...) is /dev/fd/63), and a directory that has gone fails the copy, with no
// folder to make the file in, instead of becoming a file of that name.
void makeOperandLocal(const char* path, const char* name, OperandField& operand)
{
    char joined[2 * kPathFieldSize];
    std::size_t length = std::strlen(path);
    bool slash = name != nullptr && (length == 0 || path[length - 1] != '/');
    std::snprintf(joined, sizeof joined, "%s%s%s", path, slash ? "/" : "", name != nullptr ? name : "");
    const char* colon = std::strchr(joined, ':');
    const char* firstSlash = std::strchr(joined, '/');
    bool readAsHost = colon != nullptr && (firstSlash == nullptr || colon < firstSlash);
    bool needsPrefix = joined[0] != '/' && (joined[0] == '-' || readAsHost);
    std::snprintf(operand, sizeof operand, "%s%s", needsPrefix ? "./" : "", joined);
}

} // namespace

namespace {


// Whether program is an executable file in a directory of the search path.
bool onSearchPath(const char* program)
{
    const char* searchPath = std::getenv("PATH");
    // What posix_spawnp takes where PATH is unset.
    const char* directories = searchPath != nullptr ? searchPath : "/bin:/usr/bin";
    for (const char* start = directories;; ++start) {
        const char* end = std::strchr(start, ':');
        std::size_t length = end == nullptr ? std::strlen(start) : static_cast<std::size_t>(end - start);
        char candidate[2 * kPathFieldSize];
        // An empty entry is the working directory.
        int written = std::snprintf(candidate, sizeof candidate, "%.*s%s%s", static_cast<int>(length), start,
                                    length == 0 ? "." : "", "/");
        if (written > 0 && static_cast<std::size_t>(written) + std::strlen(program) < sizeof candidate) {
            std::strcat(candidate, program);
            struct stat found;
            if (stat(candidate, &found) == 0 && S_ISREG(found.st_mode) && access(candidate, X_OK) == 0) {
                return true;
            }
        }
        if (end == nullptr) {
            return false;
        }
        start = end;
    }
}

// scp copies between local paths with cp: both must be there. Says which is not.
bool programsAtHand()
{
    constexpr const char* kPrograms[][2] = {{"scp", "openssh-client"}, {"cp", "coreutils"}};
    for (const auto& program : kPrograms) {
        if (!onSearchPath(program[0])) {
            std::printf("%s was not found on the search path; on Debian it comes with %s\n", program[0], program[1]);
            return false;
        }
    }
    return true;
}

} // namespace

bool copyNeedsAtHand(const char* sourcePath, SourceImage& source)
{
    source = noteSource(sourcePath);
    if (source.directory) {
        // cp would say "-r not specified", an option that this tool does not have.
        printShown("", sourcePath, " is a directory, not a file: nothing was copied\n");
        return false;
    }
    // Missing or unreadable: said in the tool's own words, before scp and cp speak.
    if (source.error != 0) {
        printShown("", sourcePath, ": ");
        std::printf("%s: nothing was copied\n", std::strerror(source.error));
        return false;
    }
    return programsAtHand();
}

namespace {

int deliveryNotice = -1;

} // namespace

void tellDeliveryTo(int descriptor)
{
    deliveryNotice = descriptor;
}

void announceCopy(const char* sourcePath, const char* mountPoint)
{
    std::fputs("copying ", stdout);
    putShown(sourcePath, stdout);
    std::fputs(" to ", stdout);
    putShown(mountPoint, stdout);
    std::fputs("\n", stdout);
}

namespace {

// The run on the held drive, from the checks before the copy to the verdict.
int copyOntoHeldDrive(const char* sourcePath, const char* mountPoint, HeldDrive& drive, const BoardRun& run,
                      int& writeError)
{
    SourceImage source;
    if (!copyNeedsAtHand(sourcePath, source)) {
        return -1;
    }
    OperandField sourceOperand;
    OperandField targetOperand;
    const char* copiedFileName = run.copyName;
    makeOperandLocal(sourcePath, nullptr, sourceOperand);
    makeOperandLocal(mountPoint, copiedFileName, targetOperand);
    char scpName[] = "scp";
    char endOfOptions[] = "--";
    char* arguments[] = {scpName, endOfOptions, sourceOperand, targetOperand, nullptr};
    CopyBefore before = noteCopyBefore(drive, mountPoint, copiedFileName);
    ReportBefore reportBefore = {true, false, {}, {}};
    if (before.answered && run.verdictMilliseconds >= 0) {
        reportBefore = noteReportBefore(drive, mountPoint, copiedFileName, run.comebackNumbered);
    }
    // A stop before scp has started ends the run with nothing written.
    if (caughtStopSignal() != 0) {
        return -1;
    }
    if (!before.answered || !reportBefore.answered) {
        reportNoAnswer(mountPoint, "nothing was copied");
        return -1;
    }
    if (reportNameTaken(before, mountPoint, copiedFileName)) {
        return -1;
    }
    CopyWatch watch;
    watchCopy(watch, drive, mountPoint, copiedFileName, source.noted ? source.stamp.size : -1);
    CopyJobEnd job = runCopyJob(arguments, copyWatchTick(watch));
    endCopyWatch(watch);
    int status = judgeDelivery(job, drive, mountPoint, sourcePath, copiedFileName, source);
    if (writeError == 0) {
        writeError = job.outputError;
    }
    // Output that can no longer be written (the tool's, or scp's passed on) fails
    // the run, as any failure does.
    if (status != 0 || writeError != 0 || !outputWritten(writeError)) {
        removeLeftoverCopy(before, drive, mountPoint, copiedFileName);
        return -1;
    }
    if (deliveryNotice >= 0) {
        char delivered = 1;
        ssize_t ignored = write(deliveryNotice, &delivered, 1);
        (void)ignored;
    }
    if (run.verdictMilliseconds >= 0 && caughtStopSignal() == 0) {
        // The image is on the board: whatever the board says of it, it stays there.
        status = awaitBoardVerdict(reportBefore, drive, mountPoint, copiedFileName, run.verdictMilliseconds,
                                   run.comebackNumbered);
    }
    return status;
}

} // namespace

int copyToDevice(const char* sourcePath, const char* mountPoint, const BoardRun& run)
{
    HeldDrive drive;
    HoldResult hold = holdDrive(mountPoint, drive);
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
    keepInWorker(drive.directory);
    // From here to the end a stop signal is the run's to answer: it stops the copy
    // or the write-out, and the run ends by it once the copy is taken off the drive.
    takeOverSignals();
    blockStopSignals(false);
    int status = copyOntoHeldDrive(sourcePath, mountPoint, drive, run, writeError);
    endDriveWorker();
    releaseDrive(drive);
    bool written = outputWritten(writeError);
    if (!written || writeError != 0) {
        errno = writeError;
        std::perror("write");
        status = -1;
    }
    giveBackSignals();
    return status;
}
