// The signals of a run, from just before the copy until the run ends. A stop
// signal (SIGTERM, SIGINT, SIGHUP, SIGALRM) is caught and passed on to the copy's
// process group while it runs, and the tool ends by it once it has tidied up, so
// that it never ends with any of the copy still writing to the board behind it.
// Ctrl-Z and fg pause and resume the copy with the tool. The signals are taken
// over and given back in one place (withRunSignals), and every wait of the tool
// is the one here (awaitReady), which a handled signal wakes. Calls only the clock.
#pragma once

#include <csignal>
#include <poll.h>
#include <sys/types.h>
#include <type_traits>

// Installs the handlers with the stop signals and Ctrl-Z blocked; a signal that the
// caller set to be ignored (nohup) stays ignored. SIGCHLD gets a handler and is
// unblocked (a caller may have set it to be ignored, which would make every wait
// for a child fail, or blocked, which would leave those waits without an end), and
// SIGTTOU is ignored, for the copy too: with "stty tostop", a write to the terminal
// from outside its foreground job (the copy's own group, the tool sent to the
// background) would stop the writer for ever.
// SIGPIPE is ignored for the tool alone, so that output into a reader that has gone
// is a failure to report, not the end of the tool before it has tidied up.
// Called by withRunSignals alone.
void takeOverSignals();

// The mask that the caller gave the tool, for what the tool starts.
const sigset_t& callersSignalMask();

// Whether the caller had set signalNumber (one of those taken over) to be ignored.
bool callerIgnored(int signalNumber);

// Blocks, or unblocks, the stop signals and Ctrl-Z; those that the caller blocked stay blocked.
void blockStopSignals(bool blocked);

// The copy's process group to pass stop signals, Ctrl-Z and fg on to; 0 for none.
// Set it to 0 before the group's leader is reaped, so that no signal ever reaches
// a group whose id may then be someone else's. pausing names the members (children
// of the tool, at most 64) that answer Ctrl-Z themselves: a pause goes to each of
// them by itself, and continues none of the group before each of them has stopped. They must not be reaped before the
// group is set to 0.
void passSignalsTo(pid_t group, const pid_t* pausing = nullptr, int pausingCount = 0);

// Once a Ctrl-Z has paused the group that passSignalsTo named, continues that group
// again and returns true; false while none has. A continue can miss a process that
// the group was forking as the pause came: the kernel gives the new child the stop,
// but not the continue that came before the fork ended, and it stays stopped. So a
// wait of the tool, which runs only between pauses, calls this at each turn, a few
// times a second, for as long as the group runs.
bool continueAfterPauses();

// The stop signal that came, or 0.
int caughtStopSignal();

// The most descriptors that one wait watches.
constexpr int kAwaitedMost = 96;

// The one wait of the tool: until one of the count descriptors of waits is ready
// (poll's events, and its revents filled in), a handled signal comes (the wake-up
// pipe that each handler writes into, emptied here), or deadline passes (a time of
// millisecondsNow(); -1 for none). poll's EINTR is retried, and a deadline further
// than poll's timeout reaches is waited for in turns. Without the wake-up (the
// signals not taken over) it returns every 100 ms, so that its caller looks again.
// Returns how many of waits are ready: 0 when none is, -1 when poll failed.
int awaitReady(pollfd* waits, int count, long long deadline);

// In a process that the tool forks to call on the drive: the stop signals and
// Ctrl-Z get the caller's actions back (the tool answers for the run, and ends the
// process when it must), SIGCHLD its default one, and the caller's mask is back.
void defaultSignalsInChild();

// Gives the caller's actions and mask back, and ends the tool by the stop signal
// that came, if one did: it returns only when none came.
void giveBackSignalsEndingByStop();

// Whether the stop signals are answered from the take-over on, or held (blocked)
// until the phase lets them through with blockStopSignals(false): --all holds them
// until the boards' group is known, so that none is lost on the way.
enum class StopSignals { answered, held };

// The one place where the run's signals are taken over and given back: runs
// phase() with them taken over, then gives them back and, when a stop signal came
// meanwhile, ends the tool by it. Returns what phase returned.
template <typename Phase>
auto withRunSignals(StopSignals stops, Phase phase) -> decltype(phase())
{
    takeOverSignals();
    if (stops == StopSignals::answered) {
        blockStopSignals(false);
    }
    if constexpr (std::is_void_v<decltype(phase())>) {
        phase();
        giveBackSignalsEndingByStop();
    } else {
        auto result = phase();
        giveBackSignalsEndingByStop();
        return result;
    }
}
