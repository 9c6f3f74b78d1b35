#include "everyBoard.h"

#include "boardRun.h"
#include "childProcess.h"
#include "deadlines.h"
#include "deviceCopy.h"
#include "driveWait.h"
#include "jsonLines.h"
#include "mountLookup.h"
#include "mountWatch.h"
#include "progressLine.h"
#include "runSignals.h"
#include "terminalText.h"
#include "timing.h"

#include <cerrno>
#include <climits>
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

// A field of a --list line, with the bytes that would break the line or its
// fields apart (tab, newline) and the backslash written as the kernel's mount
// table writes them: \011, \012, \134.
void appendField(const char* text, char*& at, const char* end)
{
    for (; *text != '\0' && at + 5 <= end; ++text) {
        const char* escape = *text == '\t' ? "\\011" : *text == '\n' ? "\\012" : *text == '\\' ? "\\134" : nullptr;
        if (escape != nullptr) {
            std::memcpy(at, escape, 4);
            at += 4;
        } else {
            *at++ = *text;
        }
    }
    *at = '\0';
}

// One drive of --list: DIRECTORY, SERIAL, PORT and VENDOR:PRODUCT apart by tabs,
// "-" for each that is not known. At a terminal the fields show control
// characters as "?", as every name does; the tabs between them stay.
void printListLine(const char* mountPoint, const UsbDevice& device)
{
    char directory[4 * kPathFieldSize];
    char serial[4 * kSerialFieldSize];
    char* at = directory;
    appendField(mountPoint, at, directory + sizeof directory);
    at = serial;
    appendField(device.found && device.serial[0] != '\0' ? device.serial : "-", at, serial + sizeof serial);
    char ids[16] = "-";
    if (device.found && device.vendorId >= 0 && device.productId >= 0) {
        std::snprintf(ids, sizeof ids, "%04x:%04x", static_cast<unsigned>(device.vendorId) & 0xffffu,
                      static_cast<unsigned>(device.productId) & 0xffffu);
    }
    putShown(directory, stdout);
    std::fputs("\t", stdout);
    putShown(serial, stdout);
    std::fputs("\t", stdout);
    putShown(device.found && device.port[0] != '\0' ? device.port : "-", stdout);
    std::printf("\t%s\n", ids);
}



// The matches, and those of --each's later looks; too large for the stack.
EveryMatch foundBoards;
EveryMatch boardsNow;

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
    PathField mountPoint;
    unsigned long long mount;  // which mount it is (see MountMatch)
    long long startedAt;       // milliseconds
    bool announcesItself;      // its first line is its copying line
    bool imageOnBoard;         // once it has ended: the image stays on its board
    bool reported;             // the board reported a failure, in report
    char report[1025];
    char reason[1025];  // the run's last line of its own on standard output, or empty
};

BoardChild children[kBoardsMost];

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

// How the board's run went, for the caller.
enum class Outcome { flashed, failed, reported, stopped };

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

// The error of the first JSON line that could not be written, or 0.
int jsonWriteError = 0;

// The board's outcome as one JSON object on the caller's standard output.
void writeOutcomeLine(const BoardChild& child, Outcome outcome)
{
    if (jsonLinesOutput() < 0) {
        return;
    }
    static JsonLine json;
    startJsonLine(json);
    addJsonStringWithBytes(json, "directory", child.mountPoint);
    addJsonNull(json, "serial");
    addJsonNull(json, "port");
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

// Starts one board's run in slot board, in the process group of the boards' runs
// (a new one when group is 0); the stop signals, Ctrl-Z and fg are passed on to it.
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
        child.announcesItself = announcesItself;
        started += startBoardRun(options, board, progress[1], waitUntil, boards.count > 1, group);
    }
    return started;
}

// One turn of following the boards' runs in slots 0 to count - 1: passes on their
// lines, and the outcome of each one that has ended (not reaped: ended is set).
// Returns how many still run.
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

// What a wait for the boards' runs watches (the one wait adds the signals'
// wake-up): the progress, the mount table (-1 for none), every run's output.
// Returns how many.
constexpr int kBoardWaitsMost = 2 * kBoardsMost + 2;
static_assert(kBoardWaitsMost <= kAwaitedMost, "one wait watches every board");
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

// Reaps the board's run and closes what is left of its pipes.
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

// The boards' runs, started together: followed until every one has ended, with
// one progress line on a terminal. Returns whether standard output took every line.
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

// The line that a JSON line could not be written, once, and whether one was.
bool jsonLinesWritten()
{
    if (jsonWriteError != 0) {
        errno = jsonWriteError;
        std::perror("write");
    }
    return jsonWriteError == 0;
}

} // namespace

int listEveryBoard(const ToolOptions& options)
{
    EveryMatch& boards = foundBoards;
    DriveWanted wanted = driveWanted(options);
    findEveryDrive(wanted, true, options.waitMilliseconds >= 0, millisecondsNow() + options.waitMilliseconds, boards);
    // A reader that has gone is a failed write to say, as a full disk is.
    std::signal(SIGPIPE, SIG_IGN);
    if (boards.count == 0 && boards.tooLong == 0) {
        reportNotFound(wanted, false);
        standardOutputWritten();
        return -1;
    }
    for (int board = 0; board < boards.count; ++board) {
        const UsbDevice& device = boards.devices[board];
        if (jsonLinesOutput() >= 0) {
            static JsonLine json;
            startJsonLine(json);
            addJsonStringWithBytes(json, "directory", boards.mountPoints[board]);
            if (device.found && device.serial[0] != '\0') {
                addJsonString(json, "serial", device.serial);
            } else {
                addJsonNull(json, "serial");
            }
            if (device.found && device.port[0] != '\0') {
                addJsonString(json, "port", device.port);
            } else {
                addJsonNull(json, "port");
            }
            if (device.found && device.vendorId >= 0 && device.productId >= 0) {
                addJsonNumber(json, "vendorId", device.vendorId);
                addJsonNumber(json, "productId", device.productId);
            } else {
                addJsonNull(json, "vendorId");
                addJsonNull(json, "productId");
            }
            if (!writeJsonLine(json, jsonLinesOutput()) && jsonWriteError == 0) {
                jsonWriteError = errno;
            }
        } else {
            printListLine(boards.mountPoints[board], device);
        }
    }
    // What the list cannot show is said, never silently dropped.
    for (int left = 0; left < boards.tooLong; ++left) {
        reportTooLong(wanted, "left out of the list");
    }
    if (boards.tooMany) {
        char described[3 * kPathFieldSize + 64];
        describeWanted(wanted, described, sizeof described);
        printShown("more mount directories match ", described, "");
        std::printf(" than one list shows (%d): the others were left out\n", kMatchesMost);
    }
    bool written = standardOutputWritten() && jsonLinesWritten();
    return !written || boards.tooLong > 0 || boards.tooMany ? -1 : 0;
}

int flashOneBoardAsJson(const ToolOptions& options)
{
    // Found (or waited for) as the single run finds its board, then flashed in a
    // run of its own, whose outcome the tool tells.
    bool waiting = options.waitMilliseconds >= 0;
    long long waitUntil = waiting ? millisecondsNow() + options.waitMilliseconds : 0;
    DriveWanted wanted = driveWanted(options);
    MountMatch match = findDrive(wanted, waiting, waitUntil);
    if (!match.found) {
        reportNotFound(wanted, true);
        return -1;
    }
    if (match.mountPointTooLong) {
        char described[3 * kPathFieldSize + 64];
        describeWanted(wanted, described, sizeof described);
        printShown("the mount directory matching ", described, "");
        std::printf(" is longer than %zu bytes\n", kPathFieldMaxLength);
        return -1;
    }
    EveryMatch& boards = foundBoards;
    boards.count = 1;
    std::memcpy(boards.mountPoints[0], match.mountPoint, sizeof boards.mountPoints[0]);
    boards.mounts[0] = match.mount;
    return withRunSignals(StopSignals::held, [&] {
        runBoards(options, boards, waitUntil, true);
        const BoardChild& child = children[0];
        bool written = standardOutputWritten() && jsonLinesWritten();
        return written && WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0 ? 0 : -1;
    });
}

namespace {

// The boards' runs of flashEveryBoard, with the run's signals taken over.
int flashFoundBoards(const ToolOptions& options, EveryMatch& boards, long long waitUntil)
{
    if (boards.count == 1) {
        runBoards(options, boards, waitUntil, true);
        bool written = standardOutputWritten() && jsonLinesWritten();
        return written && WIFEXITED(children[0].status) && WEXITSTATUS(children[0].status) == 0 ? 0 : -1;
    }
    // The copying lines come first; where they cannot be written, as for one board,
    // nothing is copied.
    for (int board = 0; board < boards.count; ++board) {
        announceCopy(options.sourcePath, boards.mountPoints[board]);
    }
    if (!standardOutputWritten()) {
        return -1;
    }
    runBoards(options, boards, waitUntil, false);
    int flashed = 0;
    int keeping = 0;
    for (int board = 0; board < boards.count; ++board) {
        const BoardChild& child = children[board];
        flashed += WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
        // A run stopped after the image was on its board (in the verdict's wait) leaves it there.
        keeping += child.imageOnBoard;
    }
    // A stop took the copy off every board whose run it stopped before the image was
    // there: the last line names the boards that have it, and the run ends by the signal.
    if (caughtStopSignal() != 0) {
        std::printf("stopped: %d of %d boards have the image", keeping, boards.count);
        const char* separator = ": ";
        for (int board = 0; board < boards.count; ++board) {
            if (children[board].imageOnBoard) {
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
    bool written = standardOutputWritten() && jsonLinesWritten();
    return written && flashed == boards.count ? 0 : -1;
}

} // namespace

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
    DriveWanted wanted = driveWanted(options);
    findEveryDrive(wanted, false, options.waitMilliseconds >= 0, waitUntil, boards);
    if (boards.count == 0 && boards.tooLong == 0) {
        reportNotFound(wanted, true);
        return -1;
    }
    bool tooMany = boards.tooMany || boards.count > kBoardsMost;
    if (tooMany) {
        char described[3 * kPathFieldSize + 64];
        describeWanted(wanted, described, sizeof described);
        printShown("more boards match ", described, "");
        std::printf(" than one run flashes (%d): nothing was copied\n", kBoardsMost);
    }
    // A board that cannot be flashed would go without the image unsaid.
    if (boards.tooLong > 0) {
        reportTooLong(wanted, "nothing was copied");
    }
    if (tooMany || boards.tooLong > 0) {
        return -1;
    }
    if (boards.count == 1 && jsonLinesOutput() < 0) {
        return flashBoardAt(options, boards.mountPoints[0], boards.mounts[0], boardRunOf(options), waitUntil);
    }
    return withRunSignals(StopSignals::held, [&] { return flashFoundBoards(options, boards, waitUntil); });
}

namespace {

// --each: the boards begun, known by their mount while it stays (so that a board
// that stays mounted is not flashed again, and a mount whose identity the system
// hands on to a new drive once it has gone is no board's); and the boards done,
// for the last line.
struct EachLine {
    int knownCount;
    unsigned long long known[kMatchesMost];
    long long begun;
    long long done;
    long long flashed;
    long long keeping;     // boards done, or stopped, that keep the image
    bool outputFailed;     // standard output or the JSON Lines could not be written
    int failedListed;
    PathField failed[kMatchesMost];      // the failed boards' directories, in the order done
    int keepingListed;
    PathField keepingBoards[kMatchesMost];
};

EachLine eachLine;

bool knownMount(unsigned long long mount)
{
    for (int index = 0; index < eachLine.knownCount; ++index) {
        if (eachLine.known[index] == mount) {
            return true;
        }
    }
    return false;
}

void knowMount(unsigned long long mount)
{
    if (!knownMount(mount) && eachLine.knownCount < kMatchesMost) {
        eachLine.known[eachLine.knownCount++] = mount;
    }
}

// One look at the mount table: the identity of the drive on top at each match
// (0 where none), and which known mounts are still there.
struct MountLook {
    const EveryMatch* matches;
    unsigned long long identities[kMatchesMost];
    bool stillMounted[kMatchesMost];
};

MountLook mountLook;

void lookAtMount(const MountEntry& entry, void* context)
{
    MountLook& look = *static_cast<MountLook*>(context);
    const char* mountDirectory = entry.directory;
    unsigned long long mount = entry.mount;
    for (int index = 0; index < look.matches->count; ++index) {
        // The one listed last at a directory is on top.
        if (std::strcmp(look.matches->mountPoints[index], mountDirectory) == 0) {
            look.identities[index] = mount;
        }
    }
    for (int index = 0; index < eachLine.knownCount; ++index) {
        look.stillMounted[index] = look.stillMounted[index] || eachLine.known[index] == mount;
    }
}

// Looks at the matches' identities, and forgets the known mounts that have gone.
void lookAtMounts(const EveryMatch& matches)
{
    mountLook.matches = &matches;
    std::memset(mountLook.identities, 0, sizeof mountLook.identities);
    std::memset(mountLook.stillMounted, 0, sizeof mountLook.stillMounted);
    // A table that cannot be had now is looked at again at the next change.
    const char* failedCall = nullptr;
    if (listMounts(MountListing::identities, lookAtMount, &mountLook, failedCall) != MountTableRead::listed) {
        return;
    }
    int kept = 0;
    for (int index = 0; index < eachLine.knownCount; ++index) {
        if (mountLook.stillMounted[index]) {
            eachLine.known[kept++] = eachLine.known[index];
        }
    }
    eachLine.knownCount = kept;
}

void listBoard(PathField (&list)[kMatchesMost], int& listed, const char* mountPoint)
{
    if (listed < kMatchesMost) {
        std::memcpy(list[listed++], mountPoint, sizeof list[0]);
    }
}

// A board's run has ended: its line, and what the last line will say of it. The
// drive now at its directory is its own (its drive, or the board come back to
// hear its verdict): known, so that it is not flashed again.
void tellEachOutcome(BoardChild& child, Outcome outcome)
{
    if (outcome != Outcome::stopped) {
        ++eachLine.done;
        eachLine.flashed += outcome == Outcome::flashed;
        printShown("", child.mountPoint, outcome == Outcome::flashed ? ": flashed\n" : ": failed\n");
        if (outcome != Outcome::flashed) {
            listBoard(eachLine.failed, eachLine.failedListed, child.mountPoint);
        }
    }
    if (child.imageOnBoard) {
        ++eachLine.keeping;
        listBoard(eachLine.keepingBoards, eachLine.keepingListed, child.mountPoint);
    }
    EveryMatch& here = boardsNow;
    here.count = 1;
    std::memcpy(here.mountPoints[0], child.mountPoint, sizeof here.mountPoints[0]);
    lookAtMounts(here);
    if (mountLook.identities[0] != 0) {
        knowMount(mountLook.identities[0]);
    }
}

// Whether a board's run in one of the slots is on the drive at mountPoint (its
// own drive, or the board come back there for its verdict).
bool runAt(const char* mountPoint, int slots)
{
    for (int board = 0; board < slots; ++board) {
        if (children[board].process > 0 && !children[board].ended &&
            std::strcmp(children[board].mountPoint, mountPoint) == 0) {
            return true;
        }
    }
    return false;
}

// Starts a run for every matching drive that no run has had, in free slots.
// Returns how many it started.
int takeNewBoards(const ToolOptions& options, int progress, pid_t& group, int& slots)
{
    EveryMatch& matches = boardsNow;
    findEveryMountPoint(driveWanted(options), matches, false);
    lookAtMounts(matches);
    int started = 0;
    for (int index = 0; index < matches.count; ++index) {
        bool more = options.boardCount < 0 || eachLine.begun < options.boardCount;
        unsigned long long mount = mountLook.identities[index];
        if (!more || mount == 0 || knownMount(mount) || runAt(matches.mountPoints[index], slots)) {
            continue;
        }
        int board = 0;
        while (board < kBoardsMost && children[board].process > 0 && !children[board].ended) {
            ++board;
        }
        if (board == kBoardsMost) {
            break;
        }
        BoardChild& child = children[board];
        child = {};
        std::memcpy(child.mountPoint, matches.mountPoints[index], sizeof child.mountPoint);
        child.mount = mount;
        announceCopy(options.sourcePath, child.mountPoint);
        if (!standardOutputWritten()) {
            eachLine.outputFailed = true;
            child.process = 0;
            return started;
        }
        ++eachLine.begun;
        // A stop that comes while the run is being started reaches it once it is in the group.
        blockStopSignals(true);
        if (startBoardRun(options, board, progress, 0, true, group)) {
            ++started;
        } else {
            tellEachOutcome(child, Outcome::failed);
        }
        blockStopSignals(false);
        slots = board + 1 > slots ? board + 1 : slots;
    }
    return started;
}

// The stop signals, Ctrl-Z and fg go to the runs that have not been reaped.
void passSignalsToRuns(pid_t& group, int slots)
{
    pid_t runs[kBoardsMost];
    int running = 0;
    for (int board = 0; board < slots; ++board) {
        if (children[board].process > 0) {
            runs[running++] = children[board].process;
        }
    }
    if (running == 0) {
        group = 0;
    }
    passSignalsTo(group, runs, running);
}

void printListed(const char* separator, const PathField (&list)[kMatchesMost], int listed, long long count)
{
    for (int index = 0; index < listed; ++index) {
        printShown(separator, list[index], "");
        separator = ", ";
    }
    if (count > listed) {
        std::printf("%sand %lld more", separator, count - listed);
    }
}

// The boards' runs of flashEachBoard, with the run's signals taken over.
int followEachBoard(const ToolOptions& options)
{
    int progress[2];
    makePipe(progress);
    for (int end : progress) {
        if (end >= 0) {
            fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
        }
    }
    ProgressLine line = startProgress(options.copyName);
    line.boards = 0;
    // Watched before the table is read: no mount can come unseen in between.
    MountWatch watch;
    openMountWatch(watch);
    bool waiting = options.waitMilliseconds >= 0;
    long long quietUntil = waiting ? millisecondsNow() + options.waitMilliseconds : LLONG_MAX;
    pid_t group = 0;
    int slots = 0;
    bool lookAgain = true;
    for (;;) {
        bool taking = caughtStopSignal() == 0 && !eachLine.outputFailed && jsonWriteError == 0 &&
                      (options.boardCount < 0 || eachLine.begun < options.boardCount) &&
                      millisecondsNow() < quietUntil;
        if (taking && lookAgain) {
            lookAgain = false;
            if (takeNewBoards(options, progress[1], group, slots) > 0) {
                passSignalsToRuns(group, slots);
                if (waiting) {
                    quietUntil = millisecondsNow() + options.waitMilliseconds;
                }
            }
        }
        int running = 0;
        for (int board = 0; board < slots; ++board) {
            running += children[board].process > 0;
        }
        if (!taking && running == 0) {
            break;
        }
        pollfd waits[kBoardWaitsMost];
        int watched = boardWaits(waits, slots, progress[0], taking ? watch.descriptor : -1);
        long long timeout = kFollowBoardsMilliseconds;
        if (taking && waiting && quietUntil - millisecondsNow() < timeout) {
            timeout = quietUntil - millisecondsNow() > 0 ? quietUntil - millisecondsNow() : 0;
        }
        // Without the table to watch, look again a few times a second.
        if (taking && watch.descriptor < 0 && timeout > kLookAgainMilliseconds) {
            timeout = kLookAgainMilliseconds;
        }
        awaitReady(waits, watched, millisecondsNow() + timeout);
        lookAgain = watch.descriptor < 0 || (taking && (waits[1].revents & (POLLPRI | POLLERR)) != 0);
        readProgress(progress[0], slots, line);
        followBoardRuns(slots, line, true, tellEachOutcome);
        // A run that has ended leaves its slot: the signals go to the others first.
        bool reaped = false;
        for (int board = 0; board < slots; ++board) {
            if (children[board].process > 0 && children[board].ended) {
                pid_t process = children[board].process;
                children[board].process = 0;
                passSignalsToRuns(group, slots);
                children[board].process = process;
                reapBoardRun(children[board]);
                children[board].process = 0;
                reaped = true;
            }
        }
        // A free slot may take a board that waited for one.
        lookAgain = lookAgain || reaped;
    }
    closeMountWatch(watch);
    for (int end : progress) {
        if (end >= 0) {
            close(end);
        }
    }
    passSignalsTo(0);
    bool none = eachLine.begun == 0;
    if (caughtStopSignal() != 0) {
        std::printf("stopped: %lld of %lld boards have the image", eachLine.keeping, eachLine.begun);
        printListed(": ", eachLine.keepingBoards, eachLine.keepingListed, eachLine.keeping);
        std::printf("\n");
    } else if (none) {
        reportNotFound(driveWanted(options), true);
    } else {
        std::printf("%lld of %lld boards flashed", eachLine.flashed, eachLine.done);
        printListed("; failed: ", eachLine.failed, eachLine.failedListed, eachLine.done - eachLine.flashed);
        std::printf("\n");
    }
    bool written = standardOutputWritten() && jsonLinesWritten() && !eachLine.outputFailed;
    return written && !none && eachLine.flashed == eachLine.done ? 0 : -1;
}

} // namespace

int flashEachBoard(const ToolOptions& options)
{
    // What every board's run needs is checked once, before any starts, and said once.
    SourceImage source;
    if (!copyNeedsAtHand(options.sourcePath, source)) {
        return -1;
    }
    if (!source.noted) {
        printShown("", options.sourcePath,
                   " is not a regular file, and --each reads the source once for each board: write it to a file and "
                   "give that: nothing was copied\n");
        return -1;
    }
    everyImageSize = imageSizeOf(options.sourcePath);
    return withRunSignals(StopSignals::answered, [&] { return followEachBoard(options); });
}
