#include "deviceCopy.h"

#include "mirelto.h"
#include "mountLookup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

const char* lastPathComponent(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// The signals by which a caller stops a run. While scp runs they are passed on to it,
// so that the tool never ends with scp still writing to the board behind it.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

volatile sig_atomic_t runningScp = 0;
volatile sig_atomic_t stopSignal = 0;

void passStopSignalOn(int signalNumber)
{
    stopSignal = signalNumber;
    if (runningScp > 0) {
        kill(static_cast<pid_t>(runningScp), signalNumber);
    }
}

struct StopSignalState {
    sigset_t blockedBefore;
    struct sigaction actionsBefore[kStopSignalCount];
};

// Blocks the stop signals, so that none is lost before scp's process id is known,
// and installs the handler for those that the caller has not told the tool to ignore.
void takeOverStopSignals(StopSignalState& state)
{
    sigset_t stopSet;
    sigemptyset(&stopSet);
    for (int signalNumber : kStopSignals) {
        sigaddset(&stopSet, signalNumber);
    }
    sigprocmask(SIG_BLOCK, &stopSet, &state.blockedBefore);
    struct sigaction forward = {};
    forward.sa_handler = passStopSignalOn;
    sigemptyset(&forward.sa_mask);
    for (int index = 0; index < kStopSignalCount; ++index) {
        sigaction(kStopSignals[index], nullptr, &state.actionsBefore[index]);
        if (state.actionsBefore[index].sa_handler != SIG_IGN) {
            sigaction(kStopSignals[index], &forward, nullptr);
        }
    }
}

// Gives the stop signals back their earlier actions; a run that was stopped while
// scp ran now ends by the same signal, as it would have without the tool's handler.
void restoreStopSignals(const StopSignalState& state)
{
    runningScp = 0;
    for (int index = 0; index < kStopSignalCount; ++index) {
        sigaction(kStopSignals[index], &state.actionsBefore[index], nullptr);
    }
    sigprocmask(SIG_SETMASK, &state.blockedBefore, nullptr);
    if (stopSignal != 0) {
        raise(stopSignal);
    }
}

int startScp(pid_t& child, char** arguments, const sigset_t& childSignalMask)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &childSignalMask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    int spawnError = posix_spawnp(&child, arguments[0], nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    return spawnError;
}

// Runs scp and returns 0 when it ran and exited with status 0.
int runScp(const char* sourceOperand, const char* targetOperand)
{
    char scpName[] = "scp";
    char endOfOptions[] = "--";
    char* arguments[] = {scpName, endOfOptions, const_cast<char*>(sourceOperand),
                         const_cast<char*>(targetOperand), nullptr};
    StopSignalState signals;
    takeOverStopSignals(signals);
    pid_t child = 0;
    int spawnError = startScp(child, arguments, signals.blockedBefore);
    if (spawnError != 0) {
        restoreStopSignals(signals);
        errno = spawnError;
        std::perror("scp");
        return -1;
    }
    runningScp = child;
    sigprocmask(SIG_SETMASK, &signals.blockedBefore, nullptr);
    int waitStatus = 0;
    int waited = 0;
    while ((waited = waitpid(child, &waitStatus, 0)) < 0 && errno == EINTR) {
    }
    int waitError = errno;
    restoreStopSignals(signals);
    if (waited < 0) {
        errno = waitError;
        std::perror("waitpid");
        return -1;
    }
    if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) {
        return 0;
    }
    if (WIFSIGNALED(waitStatus)) {
        std::printf("copy failed: scp ended by signal %d\n", WTERMSIG(waitStatus));
    } else {
        std::printf("copy failed: scp exited with status %d\n", WEXITSTATUS(waitStatus));
    }
    return -1;
}

void reportDriveGone(const char* mountPoint)
{
    std::printf("the drive at %s went away before the copy\n", mountPoint);
}

// After scp has succeeded: the copy must be on the drive that was found and held,
// and its data must have reached the device. A copy that is already gone counts as
// delivered, and so does a flush of the file system's records that fails on a
// device that no longer answers: boards often restart as soon as they have the
// image, and the records are written after the data.
int confirmDelivery(const HeldDrive& drive, const char* mountPoint, const char* copiedFileName)
{
    int copy = -1;
    switch (openCopyOnDrive(drive, mountPoint, copiedFileName, copy)) {
    case CopyCheck::onBoard:
        break;
    case CopyCheck::driveGone:
        // The drive was unmounted before the copy, or another one took its place,
        // and scp wrote onto whatever the mount directory led to then.
        reportDriveGone(mountPoint);
        return -1;
    case CopyCheck::copyGone:
        return 0;
    case CopyCheck::failed:
        return -1;
    }
    FlushOutcome flush = flushCopy(copy, nullptr, nullptr);
    int status = 0;
    if (flush.result != FlushResult::complete) {
        bool restarted = flush.result == FlushResult::failedUnlessRestarted && !deviceAnswers(copy, mountPoint);
        if (!restarted) {
            errno = flush.error;
            std::perror(flush.failedCall);
            status = -1;
        }
    }
    close(copy);
    return status;
}

} // namespace

int copyToDevice(const char* sourcePath, const char* mountPoint)
{
    std::printf("copying %s to %s\n", sourcePath, mountPoint);
    // The announcement must come before anything that scp prints into the same pipe or log.
    std::fflush(stdout);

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
    int status = runScp(sourceOperand, targetOperand);
    if (status == 0) {
        status = confirmDelivery(drive, mountPoint, lastPathComponent(sourcePath));
    }
    releaseDrive(drive);
    return status;
}
