// The copy as a job: scp and everything it starts, in a process group of its own,
// with the caller's stop signals passed on to it while it runs.
#pragma once

struct CopyJobEnd {
    enum class How { exited, killed, failed };
    How how;
    int status;              // exit status (exited) or signal number (killed)
    const char* failedCall;  // the call that failed (failed): "pipe", "scp" or "waitpid"
    int error;               // and its errno
    int stopSignal;          // a stop signal that was passed on to the job, or 0
};

// Runs the program arguments[0], found on the search path, with arguments, and
// returns once it and every process that it started have ended. While it runs,
// SIGTERM, SIGINT and SIGHUP are passed on to the whole job, and Ctrl-Z and fg
// pause and resume it with the tool. A stop signal that came is in stopSignal:
// the caller ends by it with endByStopSignal once it has tidied up.
CopyJobEnd runCopyJob(char** arguments);

// Ends the tool by the stop signal that stopped the job, if one did.
void endByStopSignal(const CopyJobEnd& end);
