#include "runSignals.h"

#include "deadlines.h"
#include "timing.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGALRM};

volatile sig_atomic_t signalTarget = 0;
volatile sig_atomic_t stopSignal = 0;
// The processes of the target group that answer Ctrl-Z themselves (each pauses a
// copy of its own, then stops): --all's board runs, children of the tool.
constexpr int kPausingMembersMost = 64;
pid_t pausingMembers[kPausingMembersMost];
volatile sig_atomic_t pausingMemberCount = 0;
// Whether a Ctrl-Z paused the target group since passSignalsTo named it.
volatile sig_atomic_t pausedSinceNamed = 0;
// The pipe that each handler writes a byte into, so that a wait in poll wakes up.
int wakeupPipe[2] = {-1, -1};

void wakeUp()
{
    if (wakeupPipe[1] >= 0) {
        char byte = 0;
        ssize_t ignored = write(wakeupPipe[1], &byte, 1);
        (void)ignored;
    }
}

void catchStopSignal(int signalNumber)
{
    int savedErrno = errno;
    stopSignal = signalNumber;
    if (signalTarget > 0) {
        kill(-static_cast<pid_t>(signalTarget), signalNumber);
    }
    wakeUp();
    errno = savedErrno;
}

void catchChildEnd(int)
{
    int savedErrno = errno;
    wakeUp();
    errno = savedErrno;
}

// A member that catches SIGTSTP stops itself only once its handler has paused its
// own copy: a SIGCONT sent before then is lost on it, and it would stay stopped
// for ever (a stop signal passed on meanwhile would never be acted on). So each one
// is waited for until it shows stopped, or has ended. One that has not yet taken
// the signal (blocked a moment, or not yet run on a loaded machine) has it pending;
// one whose pending stop a SIGCONT from elsewhere discarded is sent it again, a few
// times a second. A stop signal that comes meanwhile ends the wait, so that the
// members are continued and can act on it, and so does a member that has not
// stopped after many seconds (held in a call that the kernel does not interrupt).
// It runs in the handler: the one wait would empty the wake-up that is meant for
// the wait that the Ctrl-Z interrupted, so it pauses by itself.
void awaitPausingMembers()
{
    timespec pause = {0, 1000000};
    long long start = millisecondsNow();
    long long sendAgainAt = start + kLookAgainMilliseconds;
    for (long long now = start; now - start <= kPauseMembersMostMilliseconds && stopSignal == 0; now = millisecondsNow()) {
        bool sendAgain = now >= sendAgainAt;
        if (sendAgain) {
            sendAgainAt = now + kLookAgainMilliseconds;
        }
        bool allStopped = true;
        for (int index = 0; index < pausingMemberCount; ++index) {
            siginfo_t state = {};
            bool stopped = waitid(P_PID, static_cast<id_t>(pausingMembers[index]), &state,
                                  WSTOPPED | WEXITED | WNOHANG | WNOWAIT) == 0 &&
                           state.si_pid == pausingMembers[index];
            if (!stopped && sendAgain) {
                kill(pausingMembers[index], SIGTSTP);
            }
            allStopped = allStopped && stopped;
        }
        if (allStopped) {
            return;
        }
        nanosleep(&pause, nullptr);
    }
}

// The members that pause by themselves are sent the pause one by one, not through
// their group: a member that is starting a program has a child in that group until
// the child takes a group of its own, and a stop that reached it there would stop
// it in its new group before its program runs, where the group's continue never
// comes, with the member waiting for it for ever.
void sendPause()
{
    if (pausingMemberCount == 0) {
        kill(-static_cast<pid_t>(signalTarget), SIGTSTP);
        return;
    }
    for (int index = 0; index < pausingMemberCount; ++index) {
        kill(pausingMembers[index], SIGTSTP);
    }
}

// The terminal's Ctrl-Z reaches the tool's group only: pause the copy's group too,
// then stop the tool as the signal would have. In an orphaned process group
// (started by cron, a service, setsid) the kernel discards that stop for the tool,
// so the copy is continued as soon as the tool goes on, whichever way it does;
// every member that pauses by itself has stopped by then.
void pauseCopy(int)
{
    int savedErrno = errno;
    if (signalTarget > 0) {
        pausedSinceNamed = 1;
        sendPause();
        awaitPausingMembers();
    }
    struct sigaction stop = {};
    stop.sa_handler = SIG_DFL;
    sigaction(SIGTSTP, &stop, nullptr);
    raise(SIGTSTP);
    sigset_t pauseSet;
    sigemptyset(&pauseSet);
    sigaddset(&pauseSet, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &pauseSet, nullptr);
    if (signalTarget > 0) {
        kill(-static_cast<pid_t>(signalTarget), SIGCONT);
    }
    // Ready for the next Ctrl-Z.
    struct sigaction pause = {};
    pause.sa_handler = pauseCopy;
    sigemptyset(&pause.sa_mask);
    sigaction(SIGTSTP, &pause, nullptr);
    // The wait that the pause interrupted looks again at once (--all: a board's run
    // that stopped meanwhile is continued).
    wakeUp();
    errno = savedErrno;
}

// fg continues the tool's group only: continue the copy's group with it.
void resumeCopy(int)
{
    int savedErrno = errno;
    if (signalTarget > 0) {
        kill(-static_cast<pid_t>(signalTarget), SIGCONT);
    }
    wakeUp();
    errno = savedErrno;
}

constexpr int kHandledSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGALRM, SIGTSTP, SIGCONT, SIGCHLD, SIGTTOU, SIGPIPE};
constexpr int kHandledSignalCount = sizeof kHandledSignals / sizeof kHandledSignals[0];

sigset_t callersMask;
struct sigaction callersActions[kHandledSignalCount];
bool takenOver = false;

void makeWakeupPipe()
{
    if (pipe(wakeupPipe) != 0) {
        wakeupPipe[0] = wakeupPipe[1] = -1;
        return;
    }
    for (int end : wakeupPipe) {
        fcntl(end, F_SETFD, FD_CLOEXEC);
        fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
    }
}

} // namespace

void blockStopSignals(bool blocked)
{
    sigset_t stopSet;
    sigemptyset(&stopSet);
    for (int signalNumber : kStopSignals) {
        sigaddset(&stopSet, signalNumber);
    }
    sigaddset(&stopSet, SIGTSTP);
    // What the caller blocked stays blocked: such a signal is the caller's to hold.
    for (int signalNumber = 1; !blocked && takenOver && signalNumber < NSIG; ++signalNumber) {
        if (sigismember(&callersMask, signalNumber) == 1) {
            sigdelset(&stopSet, signalNumber);
        }
    }
    sigprocmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &stopSet, nullptr);
}

void takeOverSignals()
{
    sigprocmask(SIG_SETMASK, nullptr, &callersMask);
    blockStopSignals(true);
    // A caller that blocked SIGCHLD (a supervisor that reads it through signalfd)
    // would leave every wait for a child without its wake-up. The tool's own waits
    // are the tool's: SIGCHLD is unblocked for it, and scp gets the caller's mask.
    sigset_t childEnd;
    sigemptyset(&childEnd);
    sigaddset(&childEnd, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &childEnd, nullptr);
    makeWakeupPipe();
    for (int index = 0; index < kHandledSignalCount; ++index) {
        int signalNumber = kHandledSignals[index];
        sigaction(signalNumber, nullptr, &callersActions[index]);
        struct sigaction action = {};
        sigemptyset(&action.sa_mask);
        // A child's end and fg come while the run goes on: a call that they interrupt
        // goes on too (SA_RESTART: a write to a terminal that Ctrl-S holds would fail,
        // and its line be lost). A stop signal interrupts, so that a write that nothing
        // takes cannot hold the stopped run; so does Ctrl-Z, whose handler lasts the
        // whole pause: a stop that comes meanwhile is taken inside it, and a call that
        // it restarted would wait on.
        if (signalNumber == SIGCHLD) {
            action.sa_handler = catchChildEnd;
            action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        } else if (signalNumber == SIGTTOU || signalNumber == SIGPIPE) {
            // A reader that has gone (| head -n 1) fails a write instead of ending
            // the tool before it has taken its copy off the drive.
            action.sa_handler = SIG_IGN;
        } else if (callersActions[index].sa_handler == SIG_IGN) {
            continue;
        } else if (signalNumber == SIGTSTP) {
            action.sa_handler = pauseCopy;
        } else if (signalNumber == SIGCONT) {
            action.sa_handler = resumeCopy;
            action.sa_flags = SA_RESTART;
        } else {
            action.sa_handler = catchStopSignal;
        }
        sigaction(signalNumber, &action, nullptr);
    }
    takenOver = true;
}

const sigset_t& callersSignalMask()
{
    return callersMask;
}

void passSignalsTo(pid_t group, const pid_t* pausing, int pausingCount)
{
    signalTarget = 0;
    pausingMemberCount = 0;
    pausedSinceNamed = 0;
    for (int index = 0; index < pausingCount && index < kPausingMembersMost; ++index) {
        pausingMembers[index] = pausing[index];
        pausingMemberCount = index + 1;
    }
    signalTarget = group;
}

bool continueAfterPauses()
{
    if (pausedSinceNamed == 0 || signalTarget <= 0) {
        return false;
    }
    kill(-static_cast<pid_t>(signalTarget), SIGCONT);
    return true;
}

int caughtStopSignal()
{
    return stopSignal;
}

int awaitReady(pollfd* waits, int count, long long deadline)
{
    // Without the wake-up pipe, a signal would go unseen: look again a few times a second.
    pollfd watched[kAwaitedMost + 1];
    int given = count < kAwaitedMost ? count : kAwaitedMost;
    for (int index = 0; index < given; ++index) {
        watched[index] = {waits[index].fd, waits[index].events, 0};
    }
    int wakeup = wakeupPipe[0];
    watched[given] = {wakeup, POLLIN, 0};
    int total = given + (wakeup >= 0 ? 1 : 0);
    for (;;) {
        long long left = deadline < 0 ? -1 : deadline - millisecondsNow();
        if (deadline >= 0 && left < 0) {
            left = 0;
        }
        if (wakeup < 0 && (left < 0 || left > kLookAgainMilliseconds)) {
            left = kLookAgainMilliseconds;
        }
        int ready = poll(watched, static_cast<nfds_t>(total), static_cast<int>(left < INT_MAX ? left : INT_MAX));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        bool woken = wakeup >= 0 && watched[given].revents != 0;
        if (woken) {
            char bytes[64];
            while (read(wakeup, bytes, sizeof bytes) > 0) {
            }
        }
        int readyGiven = 0;
        for (int index = 0; index < given; ++index) {
            waits[index].revents = watched[index].revents;
            readyGiven += watched[index].revents != 0 ? 1 : 0;
        }
        // A timeout of poll's short of the deadline (one beyond what poll takes) waits on.
        bool waitOn = ready == 0 && wakeup >= 0 && deadline >= 0 && millisecondsNow() < deadline;
        if (ready < 0) {
            return -1;
        }
        if (readyGiven > 0 || woken || !waitOn) {
            return readyGiven;
        }
    }
}

bool callerIgnored(int signalNumber)
{
    for (int index = 0; index < kHandledSignalCount; ++index) {
        if (kHandledSignals[index] == signalNumber) {
            return takenOver && callersActions[index].sa_handler == SIG_IGN;
        }
    }
    return false;
}

void defaultSignalsInChild()
{
    if (!takenOver) {
        return;
    }
    for (int index = 0; index < kHandledSignalCount; ++index) {
        if (kHandledSignals[index] != SIGTTOU) {
            sigaction(kHandledSignals[index], &callersActions[index], nullptr);
        }
    }
    signal(SIGCHLD, SIG_DFL);
    sigprocmask(SIG_SETMASK, &callersMask, nullptr);
}

void giveBackSignalsEndingByStop()
{
    if (!takenOver) {
        return;
    }
    signalTarget = 0;
    for (int index = 0; index < kHandledSignalCount; ++index) {
        sigaction(kHandledSignals[index], &callersActions[index], nullptr);
    }
    sigprocmask(SIG_SETMASK, &callersMask, nullptr);
    for (int& end : wakeupPipe) {
        if (end >= 0) {
            close(end);
            end = -1;
        }
    }
    takenOver = false;
    // The caller's action is back: the tool ends as it would have without its handler.
    if (stopSignal != 0) {
        raise(stopSignal);
    }
}
