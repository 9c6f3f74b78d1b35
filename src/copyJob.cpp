#include "copyJob.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

// The signals by which a caller stops a run. scp runs in a process group of its own,
// with everything that it starts (cp, or whatever a wrapper script runs), and while
// it runs these are passed on to that whole group, so that the tool never ends with
// any of it still writing to the board behind it.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The copy's process group while it runs; 0 once it has ended, before its leader is
// reaped, so that a signal never reaches a group whose id may be someone else's.
volatile sig_atomic_t runningCopy = 0;
volatile sig_atomic_t stopSignal = 0;

// A copy that has not ended this long after a stop signal was passed on (it ignores
// the signal, or waits for a part of itself that does) is ended outright.
constexpr unsigned kStopGraceSeconds = 3;

void passStopSignalOn(int signalNumber)
{
    int savedErrno = errno;
    if (stopSignal == 0) {
        alarm(kStopGraceSeconds);
    }
    stopSignal = signalNumber;
    if (runningCopy > 0) {
        kill(-static_cast<pid_t>(runningCopy), signalNumber);
    }
    errno = savedErrno;
}

void endStoppedCopy(int)
{
    int savedErrno = errno;
    if (stopSignal != 0 && runningCopy > 0) {
        kill(-static_cast<pid_t>(runningCopy), SIGKILL);
    }
    errno = savedErrno;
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
// terminal's pause and continue; SIGCHLD, which must have its default action for
// the tool (and scp) to wait for children: a caller may have set it to be ignored;
// SIGALRM, which ends a copy that outlasts a stop signal; and SIGTTOU, ignored, as
// the copy inherits it: the copy's group is not the terminal's foreground group,
// and with "stty tostop" its first message on the terminal would stop it for ever.
constexpr int kHandledSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGTSTP, SIGCONT, SIGCHLD, SIGALRM, SIGTTOU};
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
        } else if (signalNumber == SIGALRM) {
            action.sa_handler = endStoppedCopy;
        } else if (signalNumber == SIGTTOU) {
            action.sa_handler = SIG_IGN;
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

// Gives the signals back their earlier actions.
void restoreSignals(const SignalState& state)
{
    runningCopy = 0;
    alarm(0);
    for (int index = 0; index < kHandledSignalCount; ++index) {
        sigaction(kHandledSignals[index], &state.actionsBefore[index], nullptr);
    }
    sigprocmask(SIG_SETMASK, &state.blockedBefore, nullptr);
}

int startJob(pid_t& child, char** arguments, const sigset_t& childSignalMask)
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

// A dying process gives its files back in no fixed order: the pipe's end of file can
// come while another file of the same process (the source, the copy) is still open.
// The copy has ended once its process group has no member left. A member that is
// not reaped at once (a parent that does not wait) is waited for a short while only.
void waitForEmptyGroup(pid_t group)
{
    timespec pause = {0, 1000000};
    for (int tries = 0; tries < 2000 && kill(-group, 0) == 0; ++tries) {
        nanosleep(&pause, nullptr);
    }
}

} // namespace

CopyJobEnd runCopyJob(char** arguments)
{
    CopyJobEnd end = {CopyJobEnd::How::failed, 0, "pipe", 0, 0};
    int lifeline[2];
    if (pipe(lifeline) != 0) {
        end.error = errno;
        return end;
    }
    fcntl(lifeline[0], F_SETFD, FD_CLOEXEC);
    SignalState signals;
    takeOverSignals(signals);
    pid_t child = 0;
    int spawnError = startJob(child, arguments, signals.blockedBefore);
    close(lifeline[1]);
    if (spawnError != 0) {
        close(lifeline[0]);
        restoreSignals(signals);
        end.failedCall = "scp";
        end.error = spawnError;
        end.stopSignal = stopSignal;
        return end;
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
        waitForEmptyGroup(child);
    }
    close(lifeline[0]);
    restoreSignals(signals);
    end.stopSignal = stopSignal;
    if (waited < 0) {
        end.failedCall = "waitpid";
        end.error = waitError;
    } else if (WIFSIGNALED(waitStatus)) {
        end.how = CopyJobEnd::How::killed;
        end.status = WTERMSIG(waitStatus);
    } else {
        end.how = CopyJobEnd::How::exited;
        end.status = WEXITSTATUS(waitStatus);
    }
    return end;
}

void endByStopSignal(const CopyJobEnd& end)
{
    // The earlier action is back: the tool ends as it would have without its handler.
    if (end.stopSignal != 0) {
        raise(end.stopSignal);
    }
}
