#include "boardRuns.h"

#include "boardRun.h"
#include "childProcess.h"
#include "deadlines.h"
#include "deviceCopy.h"
#include "jsonLines.h"
#include "runSignals.h"
#include "terminalText.h"
#include "timing.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

BoardChild children[kBoardsMost];
// The size of the image that every board gets, when the source tells it before
// any board's run does, or -1.
long long everyImageSize = -1;
// The error of the first JSON line that could not be written, or 0.
int jsonWriteError = 0;

[[noreturn]] void runOneBoard(const ToolOptions& options, const BoardChild& child, int board, int out, int err,
                              int progress, int delivered, bool several, long long waitUntil)
{
    // The JSON Lines are the caller's, written by the tool alone: a run that a
    // hanging drive holds must not keep them open.
    if (jsonLinesOutput() >= 0) {
        close(jsonLinesOutput());
    }
    tellDeliveryTo(delivered);
    // The one line is drawn only where standard error is a terminal: nothing to report otherwise.
    bool lineDrawn = isatty(STDERR_FILENO) == 1;
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    reportProgressTo(lineDrawn ? progress : -1, board);
    // With several boards, a drive mounted at another board's numbered directory
    // cannot be told from that board coming back.
    BoardRun run = boardRunOf(options);
    run.announced = !child.announcesItself;
    run.comebackNumbered = !several;
    int status = flashBoardAt(options, child.mountPoint, child.mount, run, waitUntil);
    std::fflush(nullptr);
    _exit(status == 0 ? 0 : 255);
}

// The lines of the board's verdict (see boardVerdict), which the caller is also
// given as data.
constexpr char kReportsLine[] = "the board reports: ";

constexpr char kEmptyReportLine[] = "the board reports a failure, with an empty FAIL.TXT";

// Notes a line of the run's own (standard output): the board's report, or the
// last line that says why the run failed.
void noteRunLine(BoardChild& child, const char* text)
{
    constexpr std::size_t kReportsLength = sizeof kReportsLine - 1;
    if (std::strncmp(text, kReportsLine, kReportsLength) == 0) {
        child.reported = true;
        std::snprintf(child.report, sizeof child.report, "%s", text + kReportsLength);
    } else if (std::strcmp(text, kEmptyReportLine) == 0) {
        child.reported = true;
        child.report[0] = '\0';
    } else if (child.announcesItself) {
        child.announcesItself = false;
    } else {
        std::snprintf(child.reason, sizeof child.reason, "%s", text);
    }
}

// Passes on one line of a board's output (index 0: standard output, 1: error),
// with the board's directory in front where several boards may speak.
void passOnLine(BoardChild& child, int stream, const char* line, std::size_t length, bool prefixed)
{
    std::FILE* to = stream == 0 ? stdout : stderr;
    char text[1025];
    std::memcpy(text, line, length);
    text[length] = '\0';
    if (prefixed) {
        putShown(child.mountPoint, to);
        std::fputs(": ", to);
    }
    putShown(text, to);
    std::fputs("\n", to);
    std::fflush(to);
    if (stream == 0) {
        noteRunLine(child, text);
    }
}

// Reads what a board's run has written, and passes on every whole line; at its end
// (atEnd), also what is left of a last line.
void passOnOutput(BoardChild& child, int stream, bool atEnd, ProgressLine& line, bool prefixed)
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
            passOnLine(child, stream, pending, lineLength, prefixed);
            length -= lineLength + 1;
            std::memmove(pending, newline + 1, length);
        }
        // A line longer than the buffer goes out in pieces.
        if (length == sizeof child.pending[stream] || (got <= 0 && atEnd && length > 0)) {
            eraseProgress(line);
            passOnLine(child, stream, pending, length, prefixed);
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

const char* outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::flashed:
        return "flashed";
    case Outcome::reported:
        return "reported";
    case Outcome::stopped:
        return "stopped";
    case Outcome::failed:
        break;
    }
    return "failed";
}

// Once its run has ended (ended, as waitid gives it, the run not yet reaped):
// whether the image stays on the board, and how the run went.
Outcome judgeOutcome(BoardChild& child, const siginfo_t& ended)
{
    bool succeeded = ended.si_code == CLD_EXITED && ended.si_status == 0;
    char delivered = 0;
    child.imageOnBoard = succeeded || (child.delivered >= 0 && read(child.delivered, &delivered, 1) == 1);
    if (succeeded) {
        return Outcome::flashed;
    }
    bool endedBySignal = ended.si_code == CLD_KILLED || ended.si_code == CLD_DUMPED;
    if (endedBySignal && caughtStopSignal() != 0) {
        return Outcome::stopped;
    }
    if (endedBySignal) {
        std::snprintf(child.reason, sizeof child.reason, "the board's run ended by signal %d", ended.si_status);
    }
    return child.reported ? Outcome::reported : Outcome::failed;
}

// The board's outcome as one JSON object on the caller's standard output.
void writeOutcomeLine(const BoardChild& child, Outcome outcome)
{
    if (jsonLinesOutput() < 0) {
        return;
    }
    static JsonLine json;
    startJsonLine(json);
    addJsonStringWithBytes(json, "directory", child.mountPoint);
    addDeviceFields(json, child.device);
    addJsonString(json, "outcome", outcomeName(outcome));
    addJsonString(json, "report", child.reported ? child.report : nullptr);
    if (everyImageSize >= 0 || !child.imageOnBoard) {
        addJsonNumber(json, "bytes", child.imageOnBoard ? everyImageSize : 0);
    } else {
        addJsonNull(json, "bytes");
    }
    addJsonNumber(json, "milliseconds", millisecondsNow() - child.startedAt);
    bool failed = outcome == Outcome::failed && child.reason[0] != '\0';
    addJsonString(json, "reason", failed ? child.reason : nullptr);
    addJsonBool(json, "imageOnBoard", child.imageOnBoard);
    if (!writeJsonLine(json, jsonLinesOutput()) && jsonWriteError == 0) {
        jsonWriteError = errno != 0 ? errno : EIO;
    }
}

long long imageSizeOf(const char* sourcePath)
{
    struct stat source;
    return stat(sourcePath, &source) == 0 && S_ISREG(source.st_mode) ? static_cast<long long>(source.st_size) : -1;
}

} // namespace

BoardChild& boardChild(int board)
{
    return children[board];
}

bool sourceServesEveryBoard(const char* sourcePath, const char* mode)
{
    SourceImage source;
    if (!copyNeedsAtHand(sourcePath, source)) {
        return false;
    }
    if (!source.noted) {
        char after[160];
        std::snprintf(after, sizeof after,
                      " is not a regular file, and %s reads the source once for each board: write it to a file and "
                      "give that: nothing was copied\n",
                      mode);
        printShown("", sourcePath, after);
        return false;
    }
    return true;
}

void noteEveryImageSize(const char* sourcePath)
{
    everyImageSize = imageSizeOf(sourcePath);
}

void noteJsonWriteFailure()
{
    if (jsonWriteError == 0) {
        jsonWriteError = errno != 0 ? errno : EIO;
    }
}

bool jsonWriteFailed()
{
    return jsonWriteError != 0;
}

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
    if (line.boards > 0) {
        drawEveryProgress(count, line);
    }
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

bool startBoardRun(const ToolOptions& options, int board, int progress, long long waitUntil, bool several,
                   pid_t& group)
{
    BoardChild& child = children[board];
    int out[2];
    int err[2];
    int delivered[2];
    makePipe(out);
    makePipe(err);
    makePipe(delivered);
    child.startedAt = millisecondsNow();
    pid_t process = out[0] >= 0 && err[0] >= 0 && delivered[0] >= 0 ? startForkedChild(group) : -1;
    if (process == 0) {
        runOneBoard(options, child, board, out[1], err[1], progress, delivered[1], several, waitUntil);
    }
    for (int end : {out[1], err[1], delivered[1]}) {
        if (end >= 0) {
            close(end);
        }
    }
    child.delivered = -1;
    child.lines[0] = child.lines[1] = -1;
    if (process < 0) {
        std::perror("fork");
        for (int end : {out[0], err[0], delivered[0]}) {
            if (end >= 0) {
                close(end);
            }
        }
        child.ended = true;
        child.status = 255 << 8;
        return false;
    }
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
    return true;
}

int followBoardRuns(int count, ProgressLine& line, bool prefixed, void (*tellOutcome)(BoardChild&, Outcome))
{
    int running = 0;
    for (int board = 0; board < count; ++board) {
        BoardChild& child = children[board];
        if (child.ended || child.process <= 0) {
            continue;
        }
        siginfo_t ended = {};
        bool exited = childEnded(child.process, &ended) == 1;
        for (int stream = 0; stream < 2; ++stream) {
            passOnOutput(child, stream, exited, line, prefixed);
        }
        if (exited) {
            child.ended = true;
            Outcome outcome = judgeOutcome(child, ended);
            writeOutcomeLine(child, outcome);
            if (tellOutcome != nullptr) {
                tellOutcome(child, outcome);
            }
        } else if (childStopped(child.process)) {
            // Between pauses every board's run goes on: one that stopped only
            // after the tool had continued them all would stay stopped for ever.
            kill(child.process, SIGCONT);
        }
        running += !exited;
    }
    return running;
}

int boardWaits(pollfd (&waits)[kBoardWaitsMost], int count, int progress, int watch)
{
    int watched = 0;
    waits[watched++] = {progress, POLLIN, 0};
    waits[watched++] = {watch, POLLPRI, 0};
    for (int board = 0; board < count; ++board) {
        for (int end : children[board].lines) {
            if (!children[board].ended && end >= 0) {
                waits[watched++] = {end, POLLIN, 0};
            }
        }
    }
    return watched;
}

void addDeviceFields(JsonLine& json, const UsbDevice& device)
{
    addJsonString(json, "serial", device.found && device.serial[0] != '\0' ? device.serial : nullptr);
    addJsonString(json, "port", device.found && device.port[0] != '\0' ? device.port : nullptr);
    if (device.found && device.vendorId >= 0 && device.productId >= 0) {
        addJsonNumber(json, "vendorId", device.vendorId);
        addJsonNumber(json, "productId", device.productId);
    } else {
        addJsonNull(json, "vendorId");
        addJsonNull(json, "productId");
    }
}

void reapBoardRun(BoardChild& child)
{
    if (child.process > 0) {
        child.status = reapChild(child.process);
    }
    for (int end : {child.lines[0], child.lines[1], child.delivered}) {
        if (end >= 0) {
            close(end);
        }
    }
    child.lines[0] = child.lines[1] = child.delivered = -1;
}

namespace {

// Starts one run per board; the runs form one process group, to which the stop
// signals, Ctrl-Z and fg are passed on.
int startBoards(const ToolOptions& options, const EveryMatch& boards, int progress[2], long long waitUntil,
                bool announcesItself, pid_t& group)
{
    int started = 0;
    for (int board = 0; board < boards.count; ++board) {
        BoardChild& child = children[board];
        child = {};
        std::memcpy(child.mountPoint, boards.mountPoints[board], sizeof child.mountPoint);
        child.mount = boards.mounts[board];
        child.device = boards.devices[board];
        child.announcesItself = announcesItself;
        started += startBoardRun(options, board, progress[1], waitUntil, boards.count > 1, group);
    }
    return started;
}

// Passes on the boards' lines and progress until every board's run has ended.
// A run that has ended is done with, though something that it left behind (a
// process that a hanging drive holds) may still hold its output.
void followBoards(int count, int progress, ProgressLine& line, bool prefixed)
{
    for (;;) {
        pollfd waits[kBoardWaitsMost];
        int watched = boardWaits(waits, count, progress, -1);
        awaitReady(waits, watched, millisecondsNow() + kFollowBoardsMilliseconds);
        readProgress(progress, count, line);
        if (followBoardRuns(count, line, prefixed, nullptr) == 0) {
            return;
        }
    }
}

} // namespace

void runBoards(const ToolOptions& options, const EveryMatch& boards, long long waitUntil, bool single)
{
    int progress[2];
    makePipe(progress);
    if (progress[0] >= 0) {
        fcntl(progress[0], F_SETFL, fcntl(progress[0], F_GETFL) | O_NONBLOCK);
        fcntl(progress[1], F_SETFL, fcntl(progress[1], F_GETFL) | O_NONBLOCK);
    }
    everyImageSize = imageSizeOf(options.sourcePath);
    pid_t group = 0;
    int started = startBoards(options, boards, progress, waitUntil, single, group);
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
    if (started > 0) {
        followBoards(boards.count, progress[0], line, !single);
    }
    eraseProgress(line);
    passSignalsTo(0);
    close(progress[0]);
    for (int board = 0; board < boards.count; ++board) {
        reapBoardRun(children[board]);
    }
}

bool jsonLinesWritten()
{
    if (jsonWriteError != 0) {
        errno = jsonWriteError;
        std::perror("write");
    }
    return jsonWriteError == 0;
}
