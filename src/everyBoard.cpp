#include "everyBoard.h"

#include "boardRun.h"
#include "deviceCopy.h"
#include "driveWait.h"
#include "mountLookup.h"
#include "progressLine.h"
#include "runSignals.h"
#include "terminalText.h"
#include "timing.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The matches; too large for the stack.
EveryMatch foundBoards;

// One board's run, in a process of its own, and what it has said so far.
struct BoardChild {
    pid_t process;
    int lines[2];       // its standard output and error, to be passed on
    char pending[2][1024];
    std::size_t pendingLength[2];
    bool ended;
    int status;         // as waitpid gives it
    int delivered;      // a byte here once the image is on its board, or -1
    bool copying;       // written is how far its copy has got, not its write-out
    long long written;  // how far its write-out has got, of total (-1 where it cannot tell)
    long long total;
};

BoardChild children[kBoardsMost];

[[noreturn]] void runOneBoard(const ToolOptions& options, const char* mountPoint, int board, int out, int err,
                              int progress, int delivered, bool several, long long waitUntil)
{
    defaultSignalsInChild();
    tellDeliveryTo(delivered);
    // The one line is drawn only where standard error is a terminal: nothing to report otherwise.
    bool lineDrawn = isatty(STDERR_FILENO) == 1;
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    reportProgressTo(lineDrawn ? progress : -1, board);
    // With several boards, a drive mounted at another board's numbered directory
    // cannot be told from that board coming back.
    BoardRun run = boardRunOf(options);
    run.announced = true;
    run.comebackNumbered = !several;
    int status = flashBoardAt(options, mountPoint, run, waitUntil);
    std::fflush(nullptr);
    _exit(status == 0 ? 0 : 255);
}

// Passes on one line of a board's output (index 0: standard output, 1: error),
// with the board's directory in front.
void passOnLine(const char* mountPoint, int stream, const char* line, std::size_t length)
{
    std::FILE* to = stream == 0 ? stdout : stderr;
    char text[1025];
    std::memcpy(text, line, length);
    text[length] = '\0';
    putShown(mountPoint, to);
    std::fputs(": ", to);
    putShown(text, to);
    std::fputs("\n", to);
    std::fflush(to);
}

// Reads what a board's run has written, and passes on every whole line; at its end
// (atEnd), also what is left of a last line.
void passOnOutput(BoardChild& child, const char* mountPoint, int stream, bool atEnd, ProgressLine& line)
{
    int& from = child.lines[stream];
    for (;;) {
        char* pending = child.pending[stream];
        std::size_t& length = child.pendingLength[stream];
        ssize_t got = from < 0 ? 0 : read(from, pending + length, sizeof child.pending[stream] - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got > 0) {
            length += static_cast<std::size_t>(got);
        }
        for (char* newline; (newline = static_cast<char*>(std::memchr(pending, '\n', length))) != nullptr;) {
            eraseProgress(line);
            std::size_t lineLength = static_cast<std::size_t>(newline - pending);
            passOnLine(mountPoint, stream, pending, lineLength);
            length -= lineLength + 1;
            std::memmove(pending, newline + 1, length);
        }
        // A line longer than the buffer goes out in pieces.
        if (length == sizeof child.pending[stream] || (got <= 0 && atEnd && length > 0)) {
            eraseProgress(line);
            passOnLine(mountPoint, stream, pending, length);
            length = 0;
        }
        if (got == 0 && from >= 0) {
            close(from);
            from = -1;
        }
        if (got <= 0) {
            return;
        }
    }
}

// The size of the image that every board gets, when the source tells it before
// any board's run does, or -1.
long long everyImageSize = -1;

long long imageSizeOf(const char* sourcePath)
{
    struct stat source;
    return stat(sourcePath, &source) == 0 && S_ISREG(source.st_mode) ? static_cast<long long>(source.st_size) : -1;
}

// Every board's whole image counts from the start. While any board's copy has
// not ended, the line tells how far the copies have got (a board past its copy
// counts whole); then how far the write-outs have got (a board whose run has
// ended counts whole, whatever it had said last). Drawn once any board has told
// something or ended.
void drawEveryProgress(int count, ProgressLine& line)
{
    bool begun = false;
    bool copying = false;
    for (int board = 0; board < count; ++board) {
        const BoardChild& child = children[board];
        begun = begun || child.ended || child.total != 0;
        copying = copying || (!child.ended && (child.total == 0 || child.copying));
    }
    long long written = 0;
    long long total = 0;
    bool untold = false;
    for (int board = 0; board < count; ++board) {
        const BoardChild& child = children[board];
        long long size = everyImageSize >= 0 ? everyImageSize : child.total > 0 ? child.total : 0;
        bool whole = child.ended || (copying && child.total != 0 && !child.copying);
        bool inStage = !whole && child.total != 0 && child.copying == copying;
        untold = untold || (inStage && child.total < 0);
        written += whole ? size : !inStage ? 0 : child.written < size ? child.written : size;
        total += size;
    }
    line.copying = copying;
    if (begun && untold) {
        drawProgress(-1, -1, &line);
    } else if (begun && total > 0) {
        drawProgress(written, total, &line);
    }
}

// Called at every turn of the wait for the boards: what was not drawn because it
// came too soon after the last drawing is drawn at a later turn.
void readProgress(int progress, int count, ProgressLine& line)
{
    ProgressReport reports[64];
    ssize_t got = read(progress, reports, sizeof reports);
    for (ssize_t index = 0; got > 0 && index < got / static_cast<ssize_t>(sizeof reports[0]); ++index) {
        const ProgressReport& report = reports[index];
        if (report.board >= 0 && report.board < count) {
            children[report.board].copying = report.copying;
            children[report.board].written = report.written;
            children[report.board].total = report.total;
        }
    }
    drawEveryProgress(count, line);
}

void makePipe(int (&ends)[2])
{
    if (pipe(ends) != 0) {
        ends[0] = ends[1] = -1;
        return;
    }
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    fcntl(ends[1], F_SETFD, FD_CLOEXEC);
}

// Starts one run per board; the runs form one process group, to which the stop
// signals, Ctrl-Z and fg are passed on.
int startBoards(const ToolOptions& options, const EveryMatch& boards, int progress[2], long long waitUntil,
                pid_t& group)
{
    int started = 0;
    for (int board = 0; board < boards.count; ++board) {
        BoardChild& child = children[board];
        child = {};
        const char* mountPoint = boards.mountPoints[board];
        std::fflush(nullptr);
        int out[2];
        int err[2];
        int delivered[2];
        makePipe(out);
        makePipe(err);
        makePipe(delivered);
        pid_t process = out[0] >= 0 && err[0] >= 0 && delivered[0] >= 0 ? fork() : -1;
        if (process == 0) {
            setpgid(0, group);
            runOneBoard(options, mountPoint, board, out[1], err[1], progress[1], delivered[1], boards.count > 1,
                        waitUntil);
        }
        for (int end : {out[1], err[1], delivered[1]}) {
            if (end >= 0) {
                close(end);
            }
        }
        child.delivered = -1;
        if (process < 0) {
            std::perror("fork");
            for (int end : {out[0], err[0], delivered[0]}) {
                if (end >= 0) {
                    close(end);
                }
            }
            child.ended = true;
            child.status = 255 << 8;
            continue;
        }
        setpgid(process, group);
        if (group == 0) {
            group = process;
        }
        child.process = process;
        child.lines[0] = out[0];
        child.lines[1] = err[0];
        child.delivered = delivered[0];
        for (int end : {out[0], err[0], delivered[0]}) {
            fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
        }
        ++started;
    }
    return started;
}

bool boardRunStopped(pid_t process)
{
    siginfo_t state = {};
    return waitid(P_PID, static_cast<id_t>(process), &state, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
           state.si_pid == process && state.si_code == CLD_STOPPED;
}

// Passes on the boards' lines and progress until every board's run has ended.
// A run that has ended is done with, though something that it left behind (a
// process that a hanging drive holds) may still hold its output.
void followBoards(const EveryMatch& boards, int progress, ProgressLine& line)
{
    int count = boards.count;
    for (;;) {
        pollfd waits[2 * kBoardsMost + 2];
        int watched = 0;
        waits[watched++] = {signalWakeup(), POLLIN, 0};
        waits[watched++] = {progress, POLLIN, 0};
        for (int board = 0; board < count; ++board) {
            for (int end : children[board].lines) {
                if (!children[board].ended && end >= 0) {
                    waits[watched++] = {end, POLLIN, 0};
                }
            }
        }
        poll(waits, static_cast<nfds_t>(watched), 200);
        clearSignalWakeups();
        readProgress(progress, count, line);
        bool running = false;
        for (int board = 0; board < count; ++board) {
            BoardChild& child = children[board];
            if (child.ended) {
                continue;
            }
            siginfo_t ended = {};
            bool exited = waitid(P_PID, static_cast<id_t>(child.process), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                          ended.si_pid == child.process;
            for (int stream = 0; stream < 2; ++stream) {
                passOnOutput(child, boards.mountPoints[board], stream, exited, line);
            }
            if (exited) {
                child.ended = true;
            } else if (boardRunStopped(child.process)) {
                // Between pauses every board's run goes on: one that stopped only
                // after the tool had continued them all would stay stopped for ever.
                kill(child.process, SIGCONT);
            }
            running = running || !exited;
        }
        if (!running) {
            return;
        }
    }
}

} // namespace

int listEveryBoard(const ToolOptions& options)
{
    EveryMatch& boards = foundBoards;
    findEveryDrive(options.mountPattern, options.waitMilliseconds >= 0, millisecondsNow() + options.waitMilliseconds,
                   boards);
    // A reader that has gone is a failed write to say, as a full disk is.
    std::signal(SIGPIPE, SIG_IGN);
    if (boards.count == 0 && boards.tooLong == 0) {
        reportNotFound(options.mountPattern, false);
        standardOutputWritten();
        return -1;
    }
    for (int board = 0; board < boards.count; ++board) {
        printShown("", boards.mountPoints[board], "\n");
    }
    // What the list cannot show is said, never silently dropped.
    for (int left = 0; left < boards.tooLong; ++left) {
        reportTooLong(options.mountPattern, "left out of the list");
    }
    if (boards.tooMany) {
        printShown("more mount directories match ", options.mountPattern, "");
        std::printf(" than one list shows (%d): the others were left out\n", kMatchesMost);
    }
    bool written = standardOutputWritten();
    return !written || boards.tooLong > 0 || boards.tooMany ? -1 : 0;
}

int flashEveryBoard(const ToolOptions& options)
{
    // What every board's run needs is checked once, before any starts, and said once.
    SourceImage source;
    if (!copyNeedsAtHand(options.sourcePath, source)) {
        return -1;
    }
    // Each board's cp reads the source anew: a pipe would give each board a piece.
    if (!source.noted) {
        printShown("", options.sourcePath,
                   " is not a regular file, and --all reads the source once for each board: write it to a file and "
                   "give that: nothing was copied\n");
        return -1;
    }
    long long waitUntil = millisecondsNow() + options.waitMilliseconds;
    EveryMatch& boards = foundBoards;
    findEveryDrive(options.mountPattern, options.waitMilliseconds >= 0, waitUntil, boards);
    if (boards.count == 0 && boards.tooLong == 0) {
        reportNotFound(options.mountPattern, true);
        return -1;
    }
    bool tooMany = boards.tooMany || boards.count > kBoardsMost;
    if (tooMany) {
        printShown("more boards match ", options.mountPattern, "");
        std::printf(" than one run flashes (%d): nothing was copied\n", kBoardsMost);
    }
    // A board that cannot be flashed would go without the image unsaid.
    if (boards.tooLong > 0) {
        reportTooLong(options.mountPattern, "nothing was copied");
    }
    if (tooMany || boards.tooLong > 0) {
        return -1;
    }
    if (boards.count == 1) {
        return flashBoardAt(options, boards.mountPoints[0], boardRunOf(options), waitUntil);
    }
    takeOverSignals();
    // The copying lines come first; where they cannot be written, as for one board,
    // nothing is copied.
    for (int board = 0; board < boards.count; ++board) {
        announceCopy(options.sourcePath, boards.mountPoints[board]);
    }
    if (!standardOutputWritten()) {
        giveBackSignals();
        return -1;
    }
    int progress[2];
    makePipe(progress);
    if (progress[0] >= 0) {
        fcntl(progress[0], F_SETFL, fcntl(progress[0], F_GETFL) | O_NONBLOCK);
        fcntl(progress[1], F_SETFL, fcntl(progress[1], F_GETFL) | O_NONBLOCK);
    }
    pid_t group = 0;
    int started = startBoards(options, boards, progress, waitUntil, group);
    close(progress[1]);
    // From here a stop signal reaches every board's run, which stops its copy. Each
    // run pauses its own copy on Ctrl-Z, then stops itself.
    pid_t runs[kBoardsMost];
    int running = 0;
    for (int board = 0; board < boards.count; ++board) {
        if (children[board].process > 0) {
            runs[running++] = children[board].process;
        }
    }
    passSignalsTo(group, runs, running);
    blockStopSignals(false);
    ProgressLine line = startProgress(options.copyName);
    line.boards = boards.count;
    everyImageSize = line.onTerminal ? imageSizeOf(options.sourcePath) : -1;
    if (started > 0) {
        followBoards(boards, progress[0], line);
    }
    eraseProgress(line);
    passSignalsTo(0);
    close(progress[0]);
    int flashed = 0;
    int keeping = 0;
    bool keeps[kBoardsMost] = {};
    for (int board = 0; board < boards.count; ++board) {
        BoardChild& child = children[board];
        if (child.process > 0) {
            while (waitpid(child.process, &child.status, 0) < 0 && errno == EINTR) {
            }
            for (int end : child.lines) {
                if (end >= 0) {
                    close(end);
                }
            }
        }
        bool succeeded = WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
        flashed += succeeded;
        // A run stopped after the image was on its board (in the verdict's wait) leaves it there.
        char delivered = 0;
        keeps[board] = succeeded || (child.delivered >= 0 && read(child.delivered, &delivered, 1) == 1);
        keeping += keeps[board];
        if (child.delivered >= 0) {
            close(child.delivered);
        }
    }
    // A stop took the copy off every board whose run it stopped before the image was
    // there: the last line names the boards that have it, and the run ends by the signal.
    if (caughtStopSignal() != 0) {
        std::printf("stopped: %d of %d boards have the image", keeping, boards.count);
        const char* separator = ": ";
        for (int board = 0; board < boards.count; ++board) {
            if (keeps[board]) {
                printShown(separator, boards.mountPoints[board], "");
                separator = ", ";
            }
        }
        std::printf("\n");
    } else {
        std::printf("%d of %d boards flashed", flashed, boards.count);
        const char* separator = "; failed: ";
        for (int board = 0; board < boards.count; ++board) {
            if (!WIFEXITED(children[board].status) || WEXITSTATUS(children[board].status) != 0) {
                printShown(separator, boards.mountPoints[board], "");
                separator = ", ";
            }
        }
        std::printf("\n");
    }
    // Every board has been judged: a summary that did not reach the caller fails the
    // run, though the images stay.
    bool written = standardOutputWritten();
    giveBackSignals();
    return written && flashed == boards.count ? 0 : -1;
}
