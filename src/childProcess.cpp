/*
 * Starts child processes, by fork or by spawning a program, and watches, kills and reaps them.
 * Looking is kept apart from reaping: the looks leave an ended child waitable, so its process ID
 * and status stay valid until one of the reaping functions collects it. Signals to a whole group
 * rely on the child leading a group of its own, which a spawned program does from its start. The
 * waits with a deadline give up quietly once it passes.
 */
#include "childProcess.h"

#include "deadlines.h"
#include "runSignals.h"
#include "timing.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

pid_t startForkedChild(pid_t group)
{
    // Output still buffered at the fork would be copied into the child and could be written twice.
    std::fflush(nullptr);
    // Until it is in its group, a signal passed on to the tool's group would reach
    // it too: a Ctrl-Z then would stop it where nothing continues it. Such a signal
    // waits, and is dropped there.
    sigset_t everything;
    sigset_t before;
    sigfillset(&everything);
    struct sigaction pauseBefore = {};
    sigaction(SIGTSTP, nullptr, &pauseBefore);
    sigprocmask(SIG_BLOCK, &everything, &before);
    pid_t process = fork();
    if (process == 0) {
        setpgid(0, group);
        // Ignoring SIGTSTP discards one that is already pending, so the earlier action must come
        // back before the mask is lifted, but after this.
        signal(SIGTSTP, SIG_IGN);
        sigaction(SIGTSTP, &pauseBefore, nullptr);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        defaultSignalsInChild();
        return 0;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (process > 0) {
        // Set from both sides: the group is the child's before either goes on.
        setpgid(process, group);
    }
    return process;
}

// Returns 0 or the error number of posix_spawnp; child is to be used only after 0. Unless both
// descriptors in output are given, the program keeps the caller's standard output and error.
int startProgram(pid_t& child, char** arguments, const int (&output)[2])
{
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (output[0] >= 0 && output[1] >= 0) {
        posix_spawn_file_actions_adddup2(&files, output[0], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&files, output[1], STDERR_FILENO);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &callersSignalMask());
    // A SIGCHLD that the caller ignores would make the program's own waits fail.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    // The tool ignores SIGPIPE for itself; the program gets the caller's action.
    if (!callerIgnored(SIGPIPE)) {
        sigaddset(&defaults, SIGPIPE);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Group 0 makes the program lead a new group whose ID is its process ID.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    int spawnError = posix_spawnp(&child, arguments[0], &files, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    return spawnError;
}

int childEnded(pid_t child, siginfo_t* ended)
{
    for (;;) {
        siginfo_t how = {};
        if (waitid(P_PID, static_cast<id_t>(child), &how, WEXITED | WNOWAIT | WNOHANG) == 0) {
            if (ended != nullptr) {
                *ended = how;
            }
            // With WNOHANG, waitid also succeeds when nothing has ended; si_pid then stays 0, so 0
            // means still running.
            return how.si_pid == child ? 1 : 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

bool childStopped(pid_t child)
{
    siginfo_t state = {};
    return waitid(P_PID, static_cast<id_t>(child), &state, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
           state.si_pid == child && state.si_code == CLD_STOPPED;
}

int reapChild(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void killChild(pid_t child, bool wholeGroup)
{
    kill(wholeGroup ? -child : child, SIGKILL);
}

void reapChildWithin(pid_t child, long long deadline)
{
    for (;;) {
        // Looked at before the deadline is checked, so even a deadline already past reaps a child
        // that has ended.
        pid_t reaped = waitpid(child, nullptr, WNOHANG);
        if (reaped == child || (reaped < 0 && errno != EINTR) || millisecondsNow() >= deadline) {
            return;
        }
        awaitReady(nullptr, 0, millisecondsNow() + kChildLookMilliseconds);
    }
}

bool awaitPipeEnd(int descriptor, long long deadline)
{
    while (millisecondsNow() < deadline) {
        pollfd end = {descriptor, POLLIN, 0};
        int ready = awaitReady(&end, 1, deadline);
        char ignored = 0;
        if (ready < 0) {
            return false;
        }
        // Bytes that arrive are discarded one by one; only end of file, once every write end is
        // closed, or a read error counts as the end.
        if (ready > 0 && read(descriptor, &ignored, 1) <= 0) {
            return true;
        }
    }
    return false;
}

void awaitGroupGone(pid_t group, long long deadline)
{
    // Signal 0 delivers nothing and only tests whether the group still has a process.
    while (millisecondsNow() < deadline && kill(-group, 0) == 0) {
        awaitReady(nullptr, 0, millisecondsNow() + kChildLookMilliseconds);
    }
}
