#include "deviceCopy.h"

#include "mirelto.h"
#include "mountLookup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/time.h>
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

// The signals by which a caller stops a run. scp runs in a process group of its own,
// with everything that it starts (cp, or whatever a wrapper script runs), and while
// it runs these are passed on to that whole group, so that the tool never ends with
// any of it still writing to the board behind it.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The copy's process group while it runs; 0 once it has ended, before its leader is
// reaped, so that a signal never reaches a group whose id may be someone else's.
volatile sig_atomic_t runningCopy = 0;
volatile sig_atomic_t stopSignal = 0;

void passStopSignalOn(int signalNumber)
{
    stopSignal = signalNumber;
    if (runningCopy > 0) {
        kill(-static_cast<pid_t>(runningCopy), signalNumber);
    }
}

// The terminal's Ctrl-Z reaches the tool's group only: pause the copy's group too,
// then stop the tool as the signal would have.
void pauseCopy(int)
{
    int savedErrno = errno;
    if (runningCopy > 0) {
        kill(-static_cast<pid_t>(runningCopy), SIGTSTP);
    }
    struct sigaction stop = {};
    stop.sa_handler = SIG_DFL;
    sigaction(SIGTSTP, &stop, nullptr);
    raise(SIGTSTP);
    sigset_t pauseSet;
    sigemptyset(&pauseSet);
    sigaddset(&pauseSet, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &pauseSet, nullptr);
    // Continued (fg): ready for the next Ctrl-Z.
    struct sigaction pause = {};
    pause.sa_handler = pauseCopy;
    sigemptyset(&pause.sa_mask);
    sigaction(SIGTSTP, &pause, nullptr);
    errno = savedErrno;
}

// fg continues the tool's group only: continue the copy's group with it.
void resumeCopy(int)
{
    int savedErrno = errno;
    if (runningCopy > 0) {
        kill(-static_cast<pid_t>(runningCopy), SIGCONT);
    }
    errno = savedErrno;
}

// The signals whose actions the tool sets while scp runs: the stop signals, the
// terminal's pause and continue, and SIGCHLD, which must have its default action
// for the tool (and scp) to wait for children: a caller may have set it to be ignored.
constexpr int kHandledSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGTSTP, SIGCONT, SIGCHLD};
constexpr int kHandledSignalCount = sizeof kHandledSignals / sizeof kHandledSignals[0];

struct SignalState {
    sigset_t blockedBefore;
    struct sigaction actionsBefore[kHandledSignalCount];
};

// Blocks the stop signals and the pause: none is lost while the copy's group is
// not yet known, and none is passed on once it is about to be reaped.
void blockStopSignals(sigset_t* blockedBefore)
{
    sigset_t stopSet;
    sigemptyset(&stopSet);
    for (int signalNumber : kStopSignals) {
        sigaddset(&stopSet, signalNumber);
    }
    sigaddset(&stopSet, SIGTSTP);
    sigprocmask(SIG_BLOCK, &stopSet, blockedBefore);
}

// Blocks the stop signals and installs the handlers; a stop signal that the caller
// has told the tool to ignore (nohup) stays ignored, and so does a pause that is ignored.
void takeOverSignals(SignalState& state)
{
    blockStopSignals(&state.blockedBefore);
    for (int index = 0; index < kHandledSignalCount; ++index) {
        int signalNumber = kHandledSignals[index];
        sigaction(signalNumber, nullptr, &state.actionsBefore[index]);
        struct sigaction action = {};
        sigemptyset(&action.sa_mask);
        if (signalNumber == SIGCHLD) {
            action.sa_handler = SIG_DFL;
        } else if (state.actionsBefore[index].sa_handler == SIG_IGN) {
            continue;
        } else if (signalNumber == SIGTSTP) {
            action.sa_handler = pauseCopy;
        } else if (signalNumber == SIGCONT) {
            action.sa_handler = resumeCopy;
        } else {
            action.sa_handler = passStopSignalOn;
        }
        sigaction(signalNumber, &action, nullptr);
    }
}

// Gives the signals back their earlier actions; a run that was stopped while scp
// ran now ends by the same signal, as it would have without the tool's handler.
void restoreSignals(const SignalState& state)
{
    runningCopy = 0;
    for (int index = 0; index < kHandledSignalCount; ++index) {
        sigaction(kHandledSignals[index], &state.actionsBefore[index], nullptr);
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
    // A SIGCHLD that the caller ignores would make scp's own wait for cp fail.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    int spawnError = posix_spawnp(&child, arguments[0], nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    return spawnError;
}

// Waits until scp has ended, without reaping it: while it is unreaped, neither its
// process id nor its group's can pass to another process.
int waitForEnd(pid_t child)
{
    siginfo_t ended = {};
    int waited = 0;
    while ((waited = waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
    }
    return waited;
}

// Every process of the copy inherits the write end of a pipe whose read end the
// tool keeps: the read meets the end of the file once the last of them has ended.
// Something that left the copy's process group may hold it for longer: the tool
// waits for that a short while only.
void waitForRestOfCopy(int lifeline)
{
    pollfd end = {lifeline, POLLIN, 0};
    char ignored = 0;
    for (int tries = 0; tries < 20; ++tries) {
        int ready = poll(&end, 1, 100);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (ready > 0 && read(lifeline, &ignored, 1) <= 0) {
            return;
        }
    }
}

// Runs scp and returns 0 when it ran and exited with status 0.
int runScp(const char* sourceOperand, const char* targetOperand)
{
    char scpName[] = "scp";
    char endOfOptions[] = "--";
    char* arguments[] = {scpName, endOfOptions, const_cast<char*>(sourceOperand),
                         const_cast<char*>(targetOperand), nullptr};
    int lifeline[2];
    if (pipe(lifeline) != 0) {
        std::perror("pipe");
        return -1;
    }
    fcntl(lifeline[0], F_SETFD, FD_CLOEXEC);
    SignalState signals;
    takeOverSignals(signals);
    pid_t child = 0;
    int spawnError = startScp(child, arguments, signals.blockedBefore);
    close(lifeline[1]);
    if (spawnError != 0) {
        close(lifeline[0]);
        restoreSignals(signals);
        errno = spawnError;
        std::perror("scp");
        return -1;
    }
    runningCopy = child;
    sigprocmask(SIG_SETMASK, &signals.blockedBefore, nullptr);
    int waited = waitForEnd(child);
    int waitError = errno;
    // From here no signal is passed on: the group is about to be reaped.
    blockStopSignals(nullptr);
    runningCopy = 0;
    int waitStatus = 0;
    if (waited == 0) {
        // Whatever of the copy outlives scp (cp, or what a wrapper started) ends now.
        kill(-child, SIGKILL);
        while (waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
        }
        waitForRestOfCopy(lifeline[0]);
    }
    close(lifeline[0]);
    restoreSignals(signals);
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

// The line on a terminal that shows how much of the image has reached the board
// while it is written out. It is redrawn in place a few times a second at most, is
// never wider than the terminal, and is erased when the write-out ends, so that
// what stays on the screen is what the tool prints anyway.
struct ProgressLine {
    const char* fileName;
    int width;
    bool shown;
    long long lastDrawn;  // milliseconds
};

constexpr long long kRedrawInterval = 200;

long long millisecondsNow()
{
    timeval now = {};
    gettimeofday(&now, nullptr);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

void formatSize(long long bytes, char (&text)[24])
{
    if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%lld KiB", bytes / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    }
}

void drawProgress(long long written, long long total, void* context)
{
    ProgressLine& line = *static_cast<ProgressLine*>(context);
    long long now = millisecondsNow();
    if (line.shown && now - line.lastDrawn < kRedrawInterval) {
        return;
    }
    char amount[64] = "";
    if (total > 0) {
        char writtenText[24];
        char totalText[24];
        formatSize(written, writtenText);
        formatSize(total, totalText);
        std::snprintf(amount, sizeof amount, ": %s of %s (%lld%%)", writtenText, totalText, written * 100 / total);
    }
    // A line as wide as the terminal would wrap: the file name gives way first.
    const char* frame = "writing  out to the board";
    std::size_t room = static_cast<std::size_t>(line.width - 1);
    std::size_t fixed = std::strlen(frame) + std::strlen(amount);
    std::size_t nameLength = std::strlen(line.fileName);
    const char* name = line.fileName;
    const char* elision = "";
    if (fixed + nameLength > room && room > fixed + 3) {
        name += nameLength - (room - fixed - 3);
        while ((static_cast<unsigned char>(*name) & 0xC0) == 0x80) {
            ++name;
        }
        elision = "...";
    }
    char text[512];
    std::snprintf(text, sizeof text, "writing %s%s out to the board%s", elision, name, amount);
    text[room < sizeof text ? room : sizeof text - 1] = '\0';
    std::fprintf(stderr, "\r%s\033[K", text);
    line.shown = true;
    line.lastDrawn = now;
}

void eraseProgress(const ProgressLine& line)
{
    if (line.shown) {
        std::fputs("\r\033[K", stderr);
    }
}

void ignoreProgress(long long, long long, void*)
{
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
    // The line only where a person watches: logs, pipes and scripts see nothing of it.
    ProgressLine line = {copiedFileName, 80, false, 0};
    winsize terminal = {};
    bool onTerminal = isatty(STDERR_FILENO) == 1;
    if (onTerminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &terminal) == 0 && terminal.ws_col > 0) {
        line.width = terminal.ws_col;
    }
    FlushOutcome flush = flushCopy(copy, onTerminal ? drawProgress : ignoreProgress, &line);
    eraseProgress(line);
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
