#include "deviceCopy.h"

#include "childProcess.h"
#include "deadlines.h"
#include "runSignals.h"
#include "sourceImage.h"
#include "terminalText.h"
#include "timing.h"
#include "toolRecords.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

void makeOperandLocal(const char* path, const char* name, OperandField& operand)
{
    char joined[2 * kPathFieldSize];
    std::size_t length = std::strlen(path);
    bool slash = name != nullptr && (length == 0 || path[length - 1] != '/');
    std::snprintf(joined, sizeof joined, "%s%s%s", path, slash ? "/" : "", name != nullptr ? name : "");
    const char* colon = std::strchr(joined, ':');
    const char* firstSlash = std::strchr(joined, '/');
    bool readAsHost = colon != nullptr && (firstSlash == nullptr || colon < firstSlash);
    bool needsPrefix = joined[0] != '/' && (joined[0] == '-' || readAsHost);
    std::snprintf(operand, sizeof operand, "%s%s", needsPrefix ? "./" : "", joined);
}

namespace {

// Whether program is an executable file in a directory of the search path.
bool onSearchPath(const char* program)
{
    const char* searchPath = std::getenv("PATH");
    // What posix_spawnp takes where PATH is unset.
    const char* directories = searchPath != nullptr ? searchPath : "/bin:/usr/bin";
    for (const char* start = directories;; ++start) {
        const char* end = std::strchr(start, ':');
        std::size_t length = end == nullptr ? std::strlen(start) : static_cast<std::size_t>(end - start);
        char candidate[2 * kPathFieldSize];
        // An empty entry is the working directory.
        int written = std::snprintf(candidate, sizeof candidate, "%.*s%s%s", static_cast<int>(length), start,
                                    length == 0 ? "." : "", "/");
        if (written > 0 && static_cast<std::size_t>(written) + std::strlen(program) < sizeof candidate) {
            std::strcat(candidate, program);
            struct stat found;
            if (stat(candidate, &found) == 0 && S_ISREG(found.st_mode) && access(candidate, X_OK) == 0) {
                return true;
            }
        }
        if (end == nullptr) {
            return false;
        }
        start = end;
    }
}

// scp copies between local paths with cp: both must be there. Says which is not.
bool programsAtHand()
{
    constexpr const char* kPrograms[][2] = {{"scp", "openssh-client"}, {"cp", "coreutils"}};
    for (const auto& program : kPrograms) {
        if (!onSearchPath(program[0])) {
            std::printf("%s was not found on the search path; on Debian it comes with %s\n", program[0], program[1]);
            return false;
        }
    }
    return true;
}

} // namespace

bool copyNeedsAtHand(const char* sourcePath, SourceImage& source)
{
    source = noteSource(sourcePath);
    if (source.directory) {
        // cp would say "-r not specified", an option that this tool does not have.
        printShown("", sourcePath, " is a directory, not a file: nothing was copied\n");
        return false;
    }
    // Missing or unreadable: said in the tool's own words, before scp and cp speak.
    if (source.error != 0) {
        printShown("", sourcePath, ": ");
        std::printf("%s: nothing was copied\n", std::strerror(source.error));
        return false;
    }
    return programsAtHand();
}

void announceCopy(const char* sourcePath, const char* mountPoint)
{
    std::fputs("copying ", stdout);
    putShown(sourcePath, stdout);
    std::fputs(" to ", stdout);
    putShown(mountPoint, stdout);
    std::fputs("\n", stdout);
}

namespace {

// scp's standard output and error, as pipes whose read ends the tool holds: what
// scp and cp print is passed on by the tool as it comes, and a cp that a hung drive
// holds after the run has ended keeps only these pipes, not the caller's.
struct CopyOutput {
    int from[2];  // the read ends of scp's standard output and error, or -1
    int into[2];  // their write ends, until scp has them
};

// Without the pipes, scp gets the tool's own standard output and error.
CopyOutput makeCopyOutput()
{
    CopyOutput output = {{-1, -1}, {-1, -1}};
    for (int stream = 0; stream < 2; ++stream) {
        int ends[2];
        if (pipe(ends) != 0) {
            break;
        }
        for (int end : ends) {
            fcntl(end, F_SETFD, FD_CLOEXEC);
        }
        fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
        output.from[stream] = ends[0];
        output.into[stream] = ends[1];
    }
    if (output.into[1] < 0) {
        for (int stream = 0; stream < 2; ++stream) {
            for (int* end : {&output.from[stream], &output.into[stream]}) {
                if (*end >= 0) {
                    close(*end);
                    *end = -1;
                }
            }
        }
    }
    return output;
}

void closeEnd(int& end)
{
    if (end >= 0) {
        close(end);
        end = -1;
    }
}

// Passes on, unchanged, what scp has printed so far; at a pipe's end, closes it.
// Output that no longer takes it (a reader that has gone, a full disk) fails the
// run, as scp's own writes would have: the first error is kept in writeError, and
// the rest dropped. Once a stop has come, what is left is dropped too, so that a
// reader that takes nothing (a paused terminal, a stalled pipe) cannot hold the
// stopped run.
void passOnCopyOutput(CopyOutput& output, const CopyTick& tick, int& writeError)
{
    for (int stream = 0; stream < 2; ++stream) {
        int to = stream == 0 ? STDOUT_FILENO : STDERR_FILENO;
        char text[4096];
        ssize_t got = 0;
        while (output.from[stream] >= 0 && (got = read(output.from[stream], text, sizeof text)) != 0) {
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (tick.makeWay != nullptr) {
                tick.makeWay(tick.context);
            }
            for (const char* at = text; got > 0 && writeError == 0 && caughtStopSignal() == 0;) {
                ssize_t written = write(to, at, static_cast<std::size_t>(got));
                if (written < 0 && errno == EINTR) {
                    continue;
                }
                if (written <= 0) {
                    writeError = written < 0 ? errno : EIO;
                    break;
                }
                at += written;
                got -= written;
            }
        }
        if (got == 0) {
            closeEnd(output.from[stream]);
        }
    }
}

// Waits until a handled signal comes, or timeout milliseconds (-1: no bound) have
// passed, or scp has printed something, which is passed on.
void waitForSignalOrOutput(int timeout, CopyOutput& output, const CopyTick& tick, int& writeError)
{
    pollfd waits[2] = {{output.from[0], POLLIN, 0}, {output.from[1], POLLIN, 0}};
    awaitReady(waits, 2, timeout < 0 ? -1 : millisecondsNow() + timeout);
    passOnCopyOutput(output, tick, writeError);
}

// Waits until scp has ended, without reaping it: while it is unreaped, neither its
// process id nor its group's can pass to another process. The grace after a stop
// signal runs from the first one; later ones do not lengthen it.
int waitForEnd(pid_t child, CopyTick tick, CopyOutput& output, int& writeError)
{
    long long killAt = -1;
    long long tickAt = tick.call != nullptr ? millisecondsNow() + kCopyTickMilliseconds : -1;
    for (;;) {
        int ended = childEnded(child);
        if (ended != 0) {
            return ended > 0 ? 0 : -1;
        }
        int timeout = -1;
        if (caughtStopSignal() != 0 && killAt != 0) {
            long long now = millisecondsNow();
            // From the first stop signal.
            if (killAt < 0) {
                killAt = now + kStopGraceMilliseconds;
            }
            if (now >= killAt) {
                killChild(child, true);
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
        // After a pause, a process of the copy may have been born stopped.
        if (continueAfterPauses() && (timeout < 0 || timeout > kLookAgainMilliseconds)) {
            timeout = static_cast<int>(kLookAgainMilliseconds);
        }
        waitForSignalOrOutput(timeout, output, tick, writeError);
    }
}

} // namespace

CopyJobEnd runCopyJob(char** arguments, CopyTick tick)
{
    CopyJobEnd end = {CopyJobEnd::How::failed, 0, "pipe", 0, 0, 0};
    int lifeline[2];
    if (pipe(lifeline) != 0) {
        end.error = errno;
        return end;
    }
    fcntl(lifeline[0], F_SETFD, FD_CLOEXEC);
    CopyOutput output = makeCopyOutput();
    // No stop signal is lost while the copy's group is not yet known: they wait.
    blockStopSignals(true);
    pid_t child = 0;
    int spawnError = startProgram(child, arguments, output.into);
    close(lifeline[1]);
    closeEnd(output.into[0]);
    closeEnd(output.into[1]);
    if (spawnError != 0) {
        close(lifeline[0]);
        closeEnd(output.from[0]);
        closeEnd(output.from[1]);
        blockStopSignals(false);
        end.failedCall = "scp";
        end.error = spawnError;
        end.stopSignal = caughtStopSignal();
        return end;
    }
    passSignalsTo(child);
    blockStopSignals(false);
    int waited = waitForEnd(child, tick, output, end.outputError);
    int waitError = errno;
    // From here no signal is passed on: the group is about to be reaped.
    passSignalsTo(0);
    int waitStatus = 0;
    if (waited == 0) {
        // Whatever of the copy outlives scp (cp, or what a wrapper started) ends now.
        killChild(child, true);
        waitStatus = reapChild(child);
        int rest = caughtStopSignal() != 0 ? kRestOfStoppedCopyMilliseconds : kRestOfCopyMilliseconds;
        long long restUntil = millisecondsNow() + rest;
        // Every process of the copy holds the lifeline's write end: its end of file
        // comes once the last of them has ended. Something that left the copy's
        // process group may hold it for longer: that is waited for a short while,
        // one wait for both.
        awaitPipeEnd(lifeline[0], restUntil);
        // A dying process gives its files back in no fixed order: the pipe's end of
        // file can come while another file of the same process (the source, the
        // copy) is still open. The copy has ended once its process group has no
        // member left. A member that is not reaped at once (a parent that does not
        // wait) is waited for a short while only.
        awaitGroupGone(child, restUntil);
    }
    close(lifeline[0]);
    // What the copy printed before its end; a part of it that a hung drive holds
    // keeps no more than these pipes, which go now.
    passOnCopyOutput(output, tick, end.outputError);
    closeEnd(output.from[0]);
    closeEnd(output.from[1]);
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
