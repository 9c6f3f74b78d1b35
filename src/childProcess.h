// The one owner of the tool's child processes (scp, the drive's worker, --all's
// board runs): each starts in a process group given to it, with the child's signal
// defaults; the tool looks at its end without reaping it, waits with a deadline
// through runSignals' awaitReady, and gives it up with SIGKILL and a bounded reap.
// Calls runSignals and the clock, nothing above.
#pragma once

#include <csignal>
#include <sys/types.h>

// Forks the tool into process group group (0: a group of its own, named by the
// child's ID), what the tool has buffered written out first. The child gets the
// signal actions and mask that the caller gave the tool (see defaultSignalsInChild);
// a signal sent to the tool's group before the child is in its own (a Ctrl-Z
// passed on under --all) is dropped there. Returns 0 in the child, its process ID
// in the tool, -1 when fork failed.
pid_t startForkedChild(pid_t group);

// Starts the program arguments[0], found on the search path, in a process group of
// its own, with the caller's signal mask and its actions (SIGCHLD at its default,
// so that the program's own waits work; SIGPIPE too unless the caller ignored it;
// SIGTTOU stays ignored), and its standard output and error on output[0] and
// output[1] when those are 0 or more. Returns 0, or posix_spawnp's error.
int startProgram(pid_t& child, char** arguments, const int (&output)[2]);

// Whether child has ended (1, and how into ended when given), not yet (0), or
// cannot be asked (-1), without reaping it: while it is unreaped, neither its
// process ID nor its group's can pass to another process.
int childEnded(pid_t child, siginfo_t* ended = nullptr);
// Whether child is stopped, without reaping it.
bool childStopped(pid_t child);
// Reaps child, which has ended (or is about to): its status as waitpid gives it.
int reapChild(pid_t child);

// Gives child up: SIGKILL to it, or to its whole group, and nothing more.
void killChild(pid_t child, bool wholeGroup);
// Reaps child if it has ended by deadline, looking every millisecond: a child that
// a drive holds in the kernel is left, unreaped.
void reapChildWithin(pid_t child, long long deadline);

// Waits until deadline (a time of millisecondsNow()) for the end of file of a pipe
// whose write ends only children hold: true once the last of them has closed it,
// which it does as it ends; false at the deadline, or at once when it has passed.
bool awaitPipeEnd(int descriptor, long long deadline);
// Waits until deadline for process group group to have no member left.
void awaitGroupGone(pid_t group, long long deadline);
