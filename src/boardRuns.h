// The boards' runs of --all and --each: each board's run in a process of its own,
// started into one process group, followed while it runs (its lines passed on,
// its progress read), and its outcome told (the line of --json) once it has ended.
#pragma once

#include "jsonLines.h"
#include "progressLine.h"
#include "runSignals.h"
#include "toolRecords.h"

#include <poll.h>
#include <sys/types.h>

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
    UsbDevice device;          // its drive's USB device, where looked up and found
    long long startedAt;       // milliseconds
    bool announcesItself;      // its first line is its copying line
    bool imageOnBoard;         // once it has ended: the image stays on its board
    bool reported;             // the board reported a failure, in report
    char report[1025];
    char reason[1025];  // the run's last line of its own on standard output, or empty
};

// The run in slot board (0 to kBoardsMost - 1).
BoardChild& boardChild(int board);

// How the board's run went, for the caller.
enum class Outcome { flashed, failed, reported, stopped };

// The most descriptors that a wait for the boards' runs watches.
constexpr int kBoardWaitsMost = 2 * kBoardsMost + 2;
static_assert(kBoardWaitsMost <= kAwaitedMost, "one wait watches every board");

// Notes the size of the image that every board gets, the regular file at
// sourcePath (-1 where it is none), for the bytes of each board's JSON line.
void noteEveryImageSize(const char* sourcePath);

// What every board's run needs, checked once before any starts and said once: scp
// and cp at hand, and a source that is a regular file, since each board's cp reads
// it anew (a pipe would give each board a piece). mode names the option, "--all".
bool sourceServesEveryBoard(const char* sourcePath, const char* mode);

// Notes that a JSON line could not be written (errno says why), and whether one
// could not since the run began.
void noteJsonWriteFailure();
bool jsonWriteFailed();

// Called at every turn of the wait for the boards: what was not drawn because it
// came too soon after the last drawing is drawn at a later turn.
void readProgress(int progress, int count, ProgressLine& line);

// A pipe whose ends are closed on exec, or -1 for both.
void makePipe(int (&ends)[2]);

// Starts one board's run in slot board, in the process group of the boards' runs
// (a new one when group is 0); the stop signals, Ctrl-Z and fg are passed on to it.
bool startBoardRun(const ToolOptions& options, int board, int progress, long long waitUntil, bool several,
                   pid_t& group);

// One turn of following the boards' runs in slots 0 to count - 1: passes on their
// lines, and the outcome of each one that has ended (not reaped: ended is set).
// Returns how many still run.
int followBoardRuns(int count, ProgressLine& line, bool prefixed, void (*tellOutcome)(BoardChild&, Outcome));

// What a wait for the boards' runs watches (the one wait adds the signals'
// wake-up): the progress, the mount table (-1 for none), every run's output.
// Returns how many.
int boardWaits(pollfd (&waits)[kBoardWaitsMost], int count, int progress, int watch);

// The fields of a JSON line that name a drive's USB device: serial, port,
// vendorId and productId, each null where unknown.
void addDeviceFields(JsonLine& json, const UsbDevice& device);

// Reaps the board's run and closes what is left of its pipes.
void reapBoardRun(BoardChild& child);

// The boards' runs, started together: followed until every one has ended, with
// one progress line on a terminal; reaped once they have.
void runBoards(const ToolOptions& options, const EveryMatch& boards, long long waitUntil, bool single);

// The line that a JSON line could not be written, once, and whether one was.
bool jsonLinesWritten();
