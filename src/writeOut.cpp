#include "writeOut.h"

#include "progressLine.h"
#include "runSignals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What the write-out process tells the tool, one record a write: how far it has
// got, then how it ended. Each is far below PIPE_BUF, so it arrives whole.
struct WriteOutReport {
    bool ended;
    long long written;
    long long total;
    FlushOutcome outcome;
};

void sendProgress(long long written, long long total, void* context)
{
    int report = *static_cast<int*>(context);
    WriteOutReport progress = {false, written, total, {FlushResult::complete, nullptr, 0}};
    ssize_t ignored = write(report, &progress, sizeof progress);
    (void)ignored;
}

[[noreturn]] void writeOutInChild(int copy, int report)
{
    defaultSignalsInChild();
    WriteOutReport end = {true, 0, 0, flushCopy(copy, sendProgress, &report)};
    ssize_t ignored = write(report, &end, sizeof end);
    (void)ignored;
    _exit(0);
}

// A killed write-out may be held in the kernel by a drive that does not answer: it
// is waited for a short while, then left (it ends once the drive answers or goes).
void endWriteOut(pid_t child, bool killed)
{
    if (!killed) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return;
    }
    kill(child, SIGKILL);
    for (int tries = 0; tries < 50; ++tries) {
        pid_t ended = waitpid(child, nullptr, WNOHANG);
        if (ended == child || (ended < 0 && errno != EINTR)) {
            return;
        }
        poll(nullptr, 0, 10);
    }
}

} // namespace

FlushOutcome writeOutCopy(int copy, const char* fileName)
{
    ProgressLine line = startProgress(fileName);
    int report[2];
    pid_t child = -1;
    if (pipe(report) == 0) {
        fcntl(report[0], F_SETFD, FD_CLOEXEC);
        fcntl(report[1], F_SETFD, FD_CLOEXEC);
        std::fflush(nullptr);
        child = fork();
        if (child == 0) {
            close(report[0]);
            writeOutInChild(copy, report[1]);
        }
        close(report[1]);
        if (child < 0) {
            close(report[0]);
        }
    }
    if (child < 0) {
        // No process to spare: the tool writes out itself.
        FlushOutcome outcome = flushCopy(copy, drawProgress, &line);
        eraseProgress(line);
        return outcome;
    }
    FlushOutcome outcome = {FlushResult::failed, "write-out", EIO};
    bool stopped = false;
    for (bool ended = false; !ended;) {
        pollfd waits[2] = {{report[0], POLLIN, 0}, {signalWakeup(), POLLIN, 0}};
        poll(waits, waits[1].fd >= 0 ? 2 : 1, -1);
        clearSignalWakeups();
        if (caughtStopSignal() != 0) {
            outcome = {FlushResult::stopped, nullptr, 0};
            stopped = true;
            break;
        }
        WriteOutReport got;
        ssize_t length = read(report[0], &got, sizeof got);
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length != static_cast<ssize_t>(sizeof got)) {
            break;  // ended without a word: killed by a stop signal from elsewhere
        }
        if (got.ended) {
            outcome = got.outcome;
            ended = true;
        } else {
            drawProgress(got.written, got.total, &line);
        }
    }
    close(report[0]);
    endWriteOut(child, stopped);
    eraseProgress(line);
    return outcome;
}
