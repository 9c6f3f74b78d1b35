// Announcing the copy and having the host's scp make it: what scp and cp need at
// hand, scp's operands, and scp as a job (a process group of its own, its output
// passed on, the stop signals passed to it, the wait for every process of it).
// It knows nothing of the drive: a look at the copy while scp runs comes in as a
// tick (see copyOnBoard).
#pragma once

#include "sourceImage.h"
#include "toolRecords.h"

// What every copy needs, said in the tool's own words before scp and cp would
// speak: a source that is there, may be read and is no directory (noted into
// source), and scp and cp on the search path. Returns whether all is at hand.
bool copyNeedsAtHand(const char* sourcePath, SourceImage& source);

// The announcement: "copying FILE to DIR".
void announceCopy(const char* sourcePath, const char* mountPoint);

// "./" in front of a path of at most 255 bytes, or of a directory and a file name
// of at most 255 bytes each joined by "/".
using OperandField = char[2 * kPathFieldSize + 2];

// scp reads an operand as host:path when a colon comes before the first slash, and
// as an option when it starts with a dash; "./" in front keeps such a relative path
// a local file. The target is the copy's own path, name joined to the directory,
// never the directory alone: cp then makes no other name of its own (a source such
// as <(...) is /dev/fd/63), and a directory that has gone fails the copy, with no
// folder to make the file in, instead of becoming a file of that name.
void makeOperandLocal(const char* path, const char* name, OperandField& operand);

// The copy as a job: scp and everything it starts, in a process group of its own,
// with the run's stop signals passed on to it while it runs (see runSignals).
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

// Runs the program arguments[0], found on the search path, with arguments, and
// returns once it and every process that it started have ended, calling tick
// meanwhile when it has a call. What they print reaches the tool's standard output
// and error through pipes of the tool's, passed on as it comes, so that a part of
// the copy that a hung drive holds after the run keeps none of the caller's open.
// The run's signals must have been taken over (withRunSignals). A copy that has
// not ended 3 seconds after a stop signal came is killed.
CopyJobEnd runCopyJob(char** arguments, CopyTick tick = {nullptr, nullptr, nullptr});
