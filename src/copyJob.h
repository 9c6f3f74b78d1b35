// The copy as a job: scp and everything it starts, in a process group of its own,
// with the run's stop signals passed on to it while it runs (see runSignals).
#pragma once

struct CopyJobEnd {
    enum class How { exited, killed, failed };
    How how;
    int status;              // exit status (exited) or signal number (killed)
    const char* failedCall;  // the call that failed (failed): "pipe", "scp" or "waitpid"
    int error;               // and its errno
    int stopSignal;          // a stop signal that came while it ran, or 0
    int outputError;         // why what it printed could not be passed on, or 0
};

// Called every kCopyTickMilliseconds while the copy runs (for the progress line),
// until a stop signal comes; and makeWay before what the copy prints is passed on
// (the line is erased, to be drawn again at the next call).
struct CopyTick {
    void (*call)(void* context);
    void* context;
    void (*makeWay)(void* context);
};
constexpr long long kCopyTickMilliseconds = 200;

// Runs the program arguments[0], found on the search path, with arguments, and
// returns once it and every process that it started have ended, calling tick
// meanwhile when it has a call. What they print reaches the tool's standard output
// and error through pipes of the tool's, passed on as it comes, so that a part of
// the copy that a hung drive holds after the run keeps none of the caller's open.
// The run's signals must have been taken over (takeOverSignals). A copy that has
// not ended 3 seconds after a stop signal came is killed.
CopyJobEnd runCopyJob(char** arguments, CopyTick tick = {nullptr, nullptr, nullptr});
