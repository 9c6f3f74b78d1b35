#include "copyJob.h"

#include "runSignals.h"
#include "timing.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

// A copy that has not ended this long after a stop signal (it ignores the signal,
// or waits for a part of itself that does) is ended outright.
constexpr long long kStopGraceMilliseconds = 3000;

// How long the tool waits for what is left of a copy that has ended (see below).
// After a stop the copy has had its time: a part of it that a hanging drive holds,
// which not even SIGKILL can end, is waited for briefly.
constexpr int kRestOfCopyMilliseconds = 2000;
constexpr int kRestOfStoppedCopyMilliseconds = 500;

int startJob(pid_t& child, char** arguments, const sigset_t& childSignalMask)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &childSignalMask);
    // A SIGCHLD that the caller ignores would make scp's own wait for cp fail.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    // The tool ignores SIGPIPE for itself; scp gets the caller's action.
    if (!callerIgnored(SIGPIPE)) {
        sigaddset(&defaults, SIGPIPE);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    int spawnError = posix_spawnp(&child, arguments[0], nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    return spawnError;
}

// Waits until scp has ended, without reaping it: while it is unreaped, neither its
// process id nor its group's can pass to another process. The grace after a stop
// signal runs from the first one; later ones do not lengthen it.
int waitForEnd(pid_t child, CopyTick tick)
{
    long long killAt = -1;
    long long tickAt = tick.call != nullptr ? millisecondsNow() + kCopyTickMilliseconds : -1;
    for (;;) {
        siginfo_t ended = {};
        if (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT | WNOHANG) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (ended.si_pid == child) {
            return 0;
        }
        int timeout = -1;
        if (caughtStopSignal() != 0 && killAt != 0) {
            long long now = millisecondsNow();
            // From the first stop signal.
            if (killAt < 0) {
                killAt = now + kStopGraceMilliseconds;
            }
            if (now >= killAt) {
                kill(-child, SIGKILL);
                killAt = 0;
            } else {
                timeout = static_cast<int>(killAt - now);
            }
        }
        if (tickAt >= 0 && caughtStopSignal() == 0) {
            long long now = millisecondsNow();
            if (now >= tickAt) {
                // Then scp's end is looked for again: the tick may have taken its wakeup.
                tick.call(tick.context);
                tickAt = millisecondsNow() + kCopyTickMilliseconds;
                continue;
            }
            timeout = static_cast<int>(tickAt - now);
        }
        waitForSignal(timeout);
    }
}

// A dying process gives its files back in no fixed order: the pipe's end of file can
// come while another file of the same process (the source, the copy) is still open.
// The copy has ended once its process group has no member left. A member that is
// not reaped at once (a parent that does not wait) is waited for a short while only.
void waitForEmptyGroup(pid_t group, int milliseconds)
{
    timespec pause = {0, 1000000};
    for (int tries = 0; tries < milliseconds && kill(-group, 0) == 0; ++tries) {
        nanosleep(&pause, nullptr);
    }
}

} // namespace

CopyJobEnd runCopyJob(char** arguments, CopyTick tick)
{
    CopyJobEnd end = {CopyJobEnd::How::failed, 0, "pipe", 0, 0};
    int lifeline[2];
    if (pipe(lifeline) != 0) {
        end.error = errno;
        return end;
    }
    fcntl(lifeline[0], F_SETFD, FD_CLOEXEC);
    // No stop signal is lost while the copy's group is not yet known: they wait.
    blockStopSignals(true);
    pid_t child = 0;
    int spawnError = startJob(child, arguments, callersSignalMask());
    close(lifeline[1]);
    if (spawnError != 0) {
        close(lifeline[0]);
        blockStopSignals(false);
        end.failedCall = "scp";
        end.error = spawnError;
        end.stopSignal = caughtStopSignal();
        return end;
    }
    passSignalsTo(child);
    blockStopSignals(false);
    int waited = waitForEnd(child, tick);
    int waitError = errno;
    // From here no signal is passed on: the group is about to be reaped.
    passSignalsTo(0);
    int waitStatus = 0;
    if (waited == 0) {
        // Whatever of the copy outlives scp (cp, or what a wrapper started) ends now.
        kill(-child, SIGKILL);
        while (waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
        }
        int rest = caughtStopSignal() != 0 ? kRestOfStoppedCopyMilliseconds : kRestOfCopyMilliseconds;
        long long restUntil = millisecondsNow() + rest;
        // Every process of the copy holds the lifeline's write end: its end of file
        // comes once the last of them has ended. Something that left the copy's
        // process group may hold it for longer: that is waited for a short while,
        // one wait for both.
        awaitEndOfFile(lifeline[0], rest);
        long long left = restUntil - millisecondsNow();
        waitForEmptyGroup(child, left > 0 ? static_cast<int>(left) : 0);
    }
    close(lifeline[0]);
    end.stopSignal = caughtStopSignal();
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
