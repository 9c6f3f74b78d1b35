#include "deviceCopy.h"

#include "mirelto.h"
#include "mountLookup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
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

// After scp has succeeded: the copy must be on the file system that was mounted at
// mountPoint when the board was found, and written out to the device. A mount
// directory or copy that is already gone counts as delivered: boards often restart
// as soon as they have the image.
int confirmDelivery(const char* mountPoint, const char* copiedFileName, dev_t boardDevice)
{
    int directory = open(mountPoint, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        if (errno == ENOENT) {
            return 0;
        }
        std::perror("open");
        return -1;
    }
    int status = 0;
    int file = openat(directory, copiedFileName, O_RDONLY | O_CLOEXEC);
    struct stat directoryNow;
    if (file < 0) {
        if (errno != ENOENT) {
            std::perror("open");
            status = -1;
        }
    } else if (fstat(directory, &directoryNow) != 0) {
        std::perror("fstat");
        status = -1;
    } else if (directoryNow.st_dev != boardDevice) {
        // The drive was unmounted before the copy and scp wrote into the directory
        // beneath it, on the file system that holds the mount point.
        reportDriveGone(mountPoint);
        status = -1;
    } else if (fsync(file) != 0) {
        // The file's own flush reports the device's write errors on every kernel.
        std::perror("fsync");
        status = -1;
    } else {
        status = flushDrive(directory, file);
    }
    if (file >= 0) {
        close(file);
    }
    close(directory);
    return status;
}

} // namespace

int copyToDevice(const char* sourcePath, const char* mountPoint)
{
    std::printf("copying %s to %s\n", sourcePath, mountPoint);
    // The announcement must come before anything that scp prints into the same pipe or log.
    std::fflush(stdout);

    struct stat board;
    if (stat(mountPoint, &board) != 0) {
        if (errno == ENOENT) {
            reportDriveGone(mountPoint);
        } else {
            std::perror("stat");
        }
        return -1;
    }
    OperandField sourceOperand;
    OperandField targetOperand;
    makeOperandLocal(sourcePath, false, sourceOperand);
    makeOperandLocal(mountPoint, true, targetOperand);
    if (runScp(sourceOperand, targetOperand) != 0) {
        return -1;
    }
    return confirmDelivery(mountPoint, lastPathComponent(sourcePath), board.st_dev);
}
