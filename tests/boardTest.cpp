// Runs against an emulated board: an ext2 drive on a block device that sees every
// write and fails the way real boards do. Many boards restart into their new
// firmware as soon as they have the whole image, and then answer nothing: that is
// a delivery. A drive that fails before it has the image, or stops recording, is not.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace {

class BoardTest : public testing::TestWithParam<ToolBuild> {
protected:
    void SetUp() override
    {
        if (!namespaceProblem().empty()) {
            GTEST_SKIP() << namespaceProblem();
        }
        if (!Sandbox::emulatedBoardProblem().empty()) {
            GTEST_SKIP() << Sandbox::emulatedBoardProblem();
        }
    }
    const char* binary() const { return GetParam().binary; }
    bool macos() const { return GetParam().macos; }
};

// Blocks of 4 KiB, each one different, so that the board can tell them apart. 1 MiB
// takes several of cp's writes, so that a device that dies half-way through the
// image dies before cp's last write.
constexpr int kImageBlocks = 256;
constexpr int kBlockBytes = 4096;

std::string firmwareImage(int blocks = kImageBlocks)
{
    std::string image;
    for (int block = 0; block < blocks; ++block) {
        char header[64];
        std::snprintf(header, sizeof header, "app.bin block %d of %d\n", block, blocks);
        std::string bytes(header);
        for (int index = static_cast<int>(bytes.size()); index < kBlockBytes; ++index) {
            bytes += static_cast<char>((index * 31 + block * 7) % 251);
        }
        image += bytes;
    }
    return image;
}

struct BoardOutcome {
    const char* what;
    std::string mode;          // how the emulated board fails
    std::string mountOptions;  // the drive's, or empty
    std::string scpWrapper;    // shell body of an scp in front of the real one, or empty
    std::string cpWrapper;     // shell body of a cp in front of the real one, or empty
    std::string setup;         // shell commands once the drive is mounted; "{D}" is its directory, "{S}" the sandbox
    bool automounter;          // unmounts the drive and removes its directory once the device is gone
    bool sparse;               // the image starts with a hole of 4 KiB
    int received;              // image blocks that the board must have received; -1 for the whole image, -2 unchecked
    int linuxExit;
    std::string linuxOut;      // what the tool prints after its copying line
    std::string linuxErr;      // "{cp}TAIL": cp's own complaints, then exactly TAIL
    int macosExit;
    std::string macosOut;
    std::string macosErr;
};

// In the wrappers, the last operand is the copy's path on the board; target is its
// directory, with a slash after it.
const std::string kCopyThenWriteOut =
    "\"$REAL_SCP\" \"$@\" || exit $?\nfor target; do :; done\ntarget=${target%/*}/\nsync -f \"$target\" 2>/dev/null || :\n";
// macOS's cp: the data leaves at close; its finishing steps then meet a board that
// has restarted.
const std::string kCpFailingAfterData = "\"$REAL_CP\" \"$@\" || exit $?\nfor target; do :; done\ntarget=${target%/*}/\n"
                                        "sync -f \"$target\" 2>/dev/null\n"
                                        "echo \"cp: ${target}app.bin: fcopyfile failed: Device not configured\" >&2; exit 1";
const std::string kCpFailingAfterCopy =
    "\"$REAL_CP\" \"$@\" || exit $?\necho 'cp: app.bin: fchmod failed: Operation not permitted' >&2; exit 1";
const std::string kFailedCopy = "copy failed: scp exited with status 1\n";
const std::string kFlashAgain = "the image did not reach the board: flash it again\n";
const std::string kRestarted = "scp failed after the copy had reached the image's full size, and the board no longer "
                               "answers: taken as the board restarting on its new image\n";

const std::string kVolumeGone = "scp failed, and the board's volume went away after the copy: taken as the board "
                                "restarting on its new image\n";

const std::vector<BoardOutcome> kBoardOutcomes = {
    {"a healthy board", "never", "", "", "", "", false, false, -1, 0, "", "", 0, "", ""},
    {"restarts on the image, its drive left mounted", "restart", "", "", "", "", false, false, -1, 0, "", "", 0, "", ""},
    {"restarts on the image, then the automounter removes the drive", "restart", "", "", "", "", true, false, -1, 0, "",
     "", 0, "", ""},
    // Drives mounted so that closing a file writes it out (as desktops mount removable
    // drives) restart during the copy itself.
    {"restarts during the copy, its drive left mounted", "restart", "", kCopyThenWriteOut, "", "", false, false, -1, 0,
     "", "", 0, "", ""},
    {"restarts during the copy, then unmounted with its directory left", "restart", "",
     kCopyThenWriteOut + "umount -l \"$target\"", "", "", false, false, -1, 0, "", "", 0, "", ""},
    // Without a flush of the data alone, the macOS tool cannot tell a device that died
    // half-way through the image from one that restarted after it.
    {"dies half-way through the image", "halfway", "", "", "", "", false, false, kImageBlocks / 2, 255, kFlashAgain,
     "sync_file_range: Input/output error\n", 0, "", ""},
    {"stops recording after the image", "stoprecording", "", "", "", "", false, false, -1, 255, kFlashAgain,
     "fsync: Input/output error\n", 255, kFlashAgain, "fsync: Input/output error\n"},
    // A drive mounted "sync" waits for every write: cp's last one meets the board
    // that restarted on it.
    {"mounted sync, restarts on the image, its drive left mounted", "restart", "sync", "", "", "", false, false, -1, 0,
     kRestarted, "{cp}", 0, kRestarted, "{cp}"},
    {"mounted sync, restarts on the image, then the automounter removes the drive", "restart", "sync", "", "", "", true,
     false, -1, 0, kRestarted, "{cp}", 0, kRestarted, "{cp}"},
    {"cp fails after the data, its drive left mounted", "restart", "", "", kCpFailingAfterData, "", false, false, -1, 0,
     kRestarted, "{cp}", 0, kRestarted, "{cp}"},
    {"cp fails after the data, then the automounter removes the drive", "restart", "", "", kCpFailingAfterData, "", true,
     false, -1, 0, kRestarted, "{cp}", 0, kRestarted, "{cp}"},
    // A failed copy is a delivery only with the whole image on a device that is gone.
    {"mounted sync, dies half-way through the image", "halfway", "sync", "", "", "", false, false, kImageBlocks / 2,
     255, kFailedCopy, "{cp}", 255, kFailedCopy, "{cp}"},
    // The partial copy cannot be taken off a drive that refuses writes.
    {"mounted sync, stops taking writes once it has the image", "stoprecording", "sync", "", "", "", false, false, -1,
     255, kFailedCopy, "{cp}unlink: Input/output error\n", 255, kFailedCopy, "{cp}unlink: Input/output error\n"},
    {"a healthy board whose cp fails after the whole copy", "never", "", "", kCpFailingAfterCopy, "", false, false, -1,
     255, kFailedCopy, "{cp}", 255, kFailedCopy, "{cp}"},
    // A link under the copy's name would lead cp onto a file elsewhere: nothing is copied.
    {"the copy's name on the drive is a link to a file elsewhere", "never", "", "", "",
     "mkdir '{S}/elsewhere' && touch '{S}/elsewhere/app.bin' && ln -s '{S}/elsewhere/app.bin' '{D}/app.bin'", false,
     false, 0, 255, "{D}/app.bin is a symbolic link, not a file: nothing was copied\n", "", 255,
     "{D}/app.bin is a symbolic link, not a file: nothing was copied\n", ""},
    // The device is asked by a read of a block that the copy holds, not of a hole.
    {"a sparse image, restarts on it", "restart", "", "", "", "", false, true, -1, 0, "", "", 0, "", ""},
    {"restarts once the host has flushed the file's records", "restartonflush", "", "", "", "", false, false, -1, 0, "",
     "", 0, "", ""},
    // After a failed scp the device is asked also where the write-out met no error:
    // this board restarts only once the image has been written out whole.
    {"restarts once the image has been written out, and cp fails after the copy", "restartonread", "", "",
     kCpFailingAfterCopy, "", false, false, -1, 0, kRestarted, "{cp}", 0, kRestarted, "{cp}"},
    // The copy has the image's size, but its data never reached a device that is
    // silent now: no delivery (the macOS tool cannot tell, as above).
    {"dies half-way through the image, and cp fails after the copy", "halfway", "", "", kCpFailingAfterCopy, "", false,
     false, kImageBlocks / 2, 255, kFailedCopy, "{cp}", 0, kRestarted, "{cp}"},
    // A copy ended from outside is a failed copy, whatever the board does after it.
    {"scp killed once the board has restarted on the image", "restart", "", kCopyThenWriteOut + "kill -KILL $$", "", "",
     false, false, -1, 255, "copy failed: scp ended by signal 9\n", "", 255, "copy failed: scp ended by signal 9\n",
     ""},
    {"the copy taken off the drive right after scp", "never", "",
     "\"$REAL_SCP\" \"$@\" || exit $?\nfor target; do :; done\ntarget=${target%/*}/\nrm \"${target}app.bin\"", "", "", false, false, -2,
     0, "", "", 0, "", ""},
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Writes image to path with its first 4 KiB left a hole.
void writeSparse(const std::string& path, const std::string& image)
{
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(pwrite(file, image.data() + 4096, image.size() - 4096, 4096), static_cast<ssize_t>(image.size() - 4096));
    close(file);
}

TEST_P(BoardTest, TellsABoardThatTookTheImageFromADriveThatFailed)
{
    for (const BoardOutcome& row : kBoardOutcomes) {
        SCOPED_TRACE(row.what);
        std::string image = firmwareImage();
        Sandbox sandbox;
        std::string source = sandbox.workPath("app.bin");
        if (row.sparse) {
            image.replace(0, 4096, std::string(4096, '\0'));
            writeSparse(source, image);
        } else {
            sandbox.writeFile(source, image);
        }
        std::string board = sandbox.addEmulatedBoard("media/ana/MIRELTO-BOARD", source, row.mode, 0, row.mountOptions);
        if (!row.setup.empty()) {
            sandbox.addSetup(replaceAll(replaceAll(row.setup, "{D}", board), "{S}", sandbox.path("")));
        }
        if (row.automounter) {
            sandbox.addBackground("while [ ! -e '" + sandbox.path("board-store/report.dead") +
                                  "' ]; do sleep 0.01; done; umount -l '" + board + "' && rmdir '" + board + "'");
        }
        if (!row.scpWrapper.empty()) {
            sandbox.wrapScp(row.scpWrapper);
        }
        if (!row.cpWrapper.empty()) {
            sandbox.wrapCp(row.cpWrapper);
        }
        std::string fsck = sandbox.path("fsck");
        sandbox.whileToolRuns(nullptr, [&] {
            // The file system's records as the device holds them, the drive still mounted.
            std::string command = "e2fsck -fn '" + sandbox.boardDisk() + "' >'" + fsck + "' 2>&1; echo status $? >>'" +
                                  fsck + "'";
            int ignored = std::system(command.c_str());
            (void)ignored;
        });
        ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "MIRELTO-BOARD"});
        EXPECT_EQ(run.exitCode, macos() ? row.macosExit : row.linuxExit);
        std::string out = replaceAll(macos() ? row.macosOut : row.linuxOut, "{D}", board);
        // The macOS tool says which it saw: the whole copy on a silent device, or the
        // volume gone, as the automounter may already have taken it away.
        if (macos() && row.automounter && out == kRestarted && run.out.find(kVolumeGone) != std::string::npos) {
            out = kVolumeGone;
        }
        EXPECT_EQ(run.out, "copying app.bin to " + board + "\n" + out);
        std::string err = macos() ? row.macosErr : row.linuxErr;
        if (err.compare(0, 4, "{cp}") == 0) {
            std::string tail = err.substr(4);
            ASSERT_GE(run.err.size(), tail.size()) << run.err;
            EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail);
            std::istringstream lines(run.err.substr(0, run.err.size() - tail.size()));
            for (std::string line; std::getline(lines, line);) {
                EXPECT_EQ(line.compare(0, 4, "cp: "), 0) << run.err;
            }
        } else {
            EXPECT_EQ(run.err, err);
        }
        int blocks = row.sparse ? kImageBlocks - 1 : kImageBlocks;
        if (row.received != -2) {
            std::string received = "received " + std::to_string(row.received == -1 ? blocks : row.received) + " of " +
                                   std::to_string(blocks);
            EXPECT_EQ(sandbox.boardReport().substr(0, received.size()), received) << sandbox.boardReport();
        }
        if (row.mode == "never" && row.linuxExit == 0 && row.received == -1) {
            EXPECT_TRUE(sandbox.landedFile(0, "app.bin") == image);
            if (!macos()) {
                EXPECT_NE(readFile(fsck).find("status 0\n"), std::string::npos) << readFile(fsck);
            }
        }
    }
}

// Waits until the board has received part of the image (the write-out is under
// way), for at most five seconds; false if it never does.
bool awaitWriteOut(const Sandbox& sandbox)
{
    for (int tries = 0; tries < 500; ++tries) {
        std::string live = readFile(sandbox.path("board-store/report"));
        if (live.compare(0, 9, "received ") == 0 && live.compare(0, 11, "received 0 ") != 0) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

// Waits until the board has taken nothing more for 600 ms (for at most 8 seconds),
// so that its report holds all that was sent to it.
void awaitQuietBoard(const Sandbox& sandbox)
{
    std::string live = sandbox.path("board-store/report");
    std::string last = readFile(live);
    for (int quiet = 0, tries = 0; quiet < 60 && tries < 800; ++tries) {
        usleep(10000);
        std::string now = readFile(live);
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
}

// A stop while the image is written out to a slow board that restarts once it has
// the whole image: the write-out ends, the copy is taken off the drive before the
// board has it all (so the board never flashes, not even after the run), and the
// run ends by the signal; also where the caller ignores SIGTERM and SIGPIPE (as
// some supervisors leave them), which the write-out then ignores too: it goes on
// after the tool has let go of it unless it is killed.
TEST_P(BoardTest, StopsTheWriteOutWhenItIsStopped)
{
    // Four seconds at this board's rate: the write-out sends at most 256 KiB ahead.
    const std::string image = firmwareImage();
    struct Stop {
        int signalNumber;
        bool sigtermIgnored;
    };
    for (Stop stop : {Stop{SIGINT, false}, Stop{SIGTERM, false}, Stop{SIGHUP, false}, Stop{SIGINT, true}}) {
        int stopSignal = stop.signalNumber;
        SCOPED_TRACE(std::string(strsignal(stopSignal)) +
                     (stop.sigtermIgnored ? ", SIGTERM and SIGPIPE ignored by the caller" : ""));
        Sandbox sandbox;
        std::string source = sandbox.workPath("app.bin");
        sandbox.writeFile(source, image);
        std::string board = sandbox.addEmulatedBoard("media/ana/MIRELTO-BOARD", source, "restart", 256 << 10);
        if (stop.sigtermIgnored) {
            sandbox.ignoreSignal(SIGTERM);
            sandbox.ignoreSignal(SIGPIPE);
        }
        std::string finding = sandbox.path("finding");
        sandbox.whileToolRuns(
            [&](pid_t tool) {
                sandbox.writeFile(finding, awaitWriteOut(sandbox) ? "stopped during the write-out" : "no write-out");
                kill(tool, stopSignal);
            },
            // A write-out that was let go, not ended, goes on sending the image.
            [&] {
                if (!macos()) {
                    awaitQuietBoard(sandbox);
                }
            });
        ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "MIRELTO-BOARD"});
        EXPECT_EQ(readFile(finding), "stopped during the write-out");
        EXPECT_EQ(run.exitCode, 128 + stopSignal);
        // The macOS tool writes out with one fsync, which sends the whole image to
        // the device at once: what it has sent cannot be called back, and the
        // removal waits for it only so long.
        if (macos()) {
            continue;
        }
        EXPECT_EQ(run.out, "copying app.bin to " + board + "\n");
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(sandbox.landedFiles(0).empty()) << "the stopped copy stayed on the board";
        EXPECT_EQ(sandbox.boardReport().find("dead"), std::string::npos)
            << "the board flashed: the stopped write-out went on: " << sandbox.boardReport();
    }
}

// A board whose drive stops answering half-way through the write-out holds every
// call on it for as long as it hangs. A run stopped by timeout(1) still ends soon
// after: the 3 seconds that the copy gets, then a few for its removal, which it
// leaves, saying so. Its output goes through a pipe, which ends with it: what of
// the copy the drive holds keeps none of the caller's, not even the pipe that the
// caller gave the tool as one more descriptor (3>&1).
TEST_P(BoardTest, EndsAStoppedRunOnADriveThatHangs)
{
    // Mounted "sync", the drive hangs during the copy itself: cp waits for it, and
    // not even SIGKILL ends it before the drive answers.
    for (const char* mountOptions : {"", "sync"}) {
    SCOPED_TRACE(*mountOptions == '\0' ? "during the write-out" : "during the copy, on a drive mounted sync");
    Sandbox sandbox;
    std::string source = sandbox.workPath("app.bin");
    sandbox.writeFile(source, firmwareImage());
    std::string board = sandbox.addEmulatedBoard("media/ana/MIRELTO-BOARD", source, "stall", 0, mountOptions);
    sandbox.leaveDrivesUnread();
    std::string script = sandbox.path("timed.sh");
    sandbox.writeFile(script, std::string("start=$(date +%s%N)\n{ timeout 3 '") + binary() +
                                  "' -I app.bin -O MIRELTO-BOARD 3>&1; echo \"status $?\"; } 2>&1 | timeout 15 cat\n"
                                  "[ ${PIPESTATUS[1]} -ne 124 ] || echo 'the pipe stayed open after the tool had ended' >&2\n"
                                  "echo \"took $(( ($(date +%s%N) - start) / 1000000 )) ms\" >&2\n");
    ToolRun run = sandbox.run("/bin/bash", {script});
    EXPECT_EQ(run.err.find("stayed open"), std::string::npos) << "what is left of the copy holds the pipe";
    std::string took = run.err.substr(run.err.rfind("took "));
    EXPECT_LT(std::atoi(took.c_str() + 5), 10000) << took;
    EXPECT_EQ(run.out, "copying app.bin to " + board + "\nthe drive at " + board +
                           " did not answer: the partial copy may remain on it\nstatus 124\n") << run.err;
    }
}

// A drive that stops answering after the copy (its device or its FUSE server
// hangs) holds every call on it, and a process caught there cannot be killed: the
// tool makes those calls on a worker process of its own, which it leaves behind,
// holding none of the tool's output. A stop ends the run within the bound that
// README gives, wherever the drive hangs; a verdict wait ends within its time and
// a second; a write-out that the drive stops answering, 10 seconds and the time
// that the image takes at 32 KiB/s (2 s for this one), then 2 for the removal. The
// tool's output goes through a pipe, which must end with the tool, also where the
// caller gave it that pipe as another descriptor too.
struct Hang {
    const char* what;
    std::string hangAt;     // see hangingDrive
    std::string verdict;    // --verdict's value, or empty
    bool stopped;           // SIGTERM once the drive hangs
    int exitCode;
    std::string line;       // after the copying line; "{D}" is the drive
    long long mostMilliseconds;  // from the stop, or from the start without one
    std::string clockStep = "";  // the time of day steps by this many seconds
    bool everyBoard = false;     // --all, with a healthy board "{O}" listed first
    std::string redirections = "";  // the tool's own, after its 2>&1 into the pipe
    bool scpFails = false;  // scp copies, then exits with status 1
    bool scpNeverStarts = false;  // the drive hangs before the copy, and nothing may be copied onto it
};
const std::string kLeftOver = "the drive at {D} did not answer: the partial copy may remain on it\n";
const std::string kNotReached = "the drive at {D} did not answer: the image may not have reached the board\n";
const std::string kFailedBoard = "1 of 2 boards flashed; failed: {D}\n";
const std::string kNothingCopied = "the drive at {D} did not answer: nothing was copied\n";
const std::vector<Hang> kHangs = {
    {"the check of the copy, just after scp", "open", "", true, 143, kLeftOver, 4500},
    // A script that also keeps the pipe as another descriptor (exec 3>&1).
    {"the check of the copy, just after scp, with the pipe as descriptor 3 too", "open", "", true, 143, kLeftOver,
     4500, "", false, "3>&1"},
    {"the check of the copy, with the time of day set a minute back", "open", "", true, 143, kLeftOver, 4500,
     "-60"},
    {"the check of the copy, without a stop: 10 seconds for it, 2 for the removal", "open", "", false, 255,
     "the drive at {D} did not answer: the image may not have reached the board\n" + kLeftOver, 16000},
    // After a failed scp, the copy is checked for a board that restarted on it.
    {"the check of the copy after a failed scp", "open", "", true, 143, kLeftOver, 4500, "", false, "", true},
    {"the check of the copy after a failed scp, without a stop", "open", "", false, 255,
     "copy failed: scp exited with status 1\n" + kNotReached + kLeftOver, 16000, "", false, "", true},
    {"the write-out's flush", "fsync", "", true, 143, kLeftOver, 4500},
    {"the close of the copy, just after the write-out", "flush", "", true, 143, kLeftOver, 4500},
    {"the write-out's flush, without a stop", "fsync", "", false, 255, kNotReached + kLeftOver, 17000},
    {"the close of the copy, without a stop", "flush", "", false, 255, kNotReached + kLeftOver, 17000},
    {"the close of the copy, without a stop, beside a healthy board", "flush", "", false, 255,
     "{D}: " + kNotReached + "{D}: " + kLeftOver + kFailedBoard, 17000, "", true},
    {"a look for the board's report", "opendir", "20", true, 143, "", 2000},
    {"a look for the board's report, without a stop", "opendir", "2", false, 255,
     "the drive at {D} did not answer: the board's verdict was not heard\n", 5000},
    // Before scp: a drive that does not answer gets no copy, and a stop ends the run
    // by its signal, with nothing said of the drive.
    {"the look at the copy's name before scp", "before:lookup", "", true, 143, "", 2000, "", false, "", false, true},
    // 10 seconds for the look, and none more for a look for the report after it.
    {"the look at the copy's name before scp, with --verdict, without a stop", "before:lookup", "2", false, 255,
     kNothingCopied, 14000, "", false, "", false, true},
    {"the look for the board's report before scp, without a stop", "before:opendir", "2", false, 255, kNothingCopied,
     14000, "", false, "", false, true},
};

// Runs the tool on a drive that hangs as row says, and checks what it says and
// how long it takes.
void expectEndsWithinBound(const Hang& row, const char* binary)
{
    SCOPED_TRACE(row.what);
    Sandbox sandbox;
    sandbox.writeFile(sandbox.workPath("app.bin"), firmwareImage(16));
    // Mounted first: the drives that the hanging one's setup mounts come after.
    std::string other = row.everyBoard ? sandbox.addDrive("media/ana/MIRELTO-BOARD1") : "";
    std::string drive = sandbox.addHangingDrive("media/ana/MIRELTO-BOARD", row.hangAt);
    sandbox.endWithin(row.mostMilliseconds + 10000);
    std::string scpStarted = sandbox.path("scp-started");
    if (row.scpFails) {
        sandbox.wrapScp("\"$REAL_SCP\" \"$@\" || exit $?\nexit 1");
    } else if (row.scpNeverStarts) {
        sandbox.wrapScp("touch '" + scpStarted + "'\nexec \"$REAL_SCP\" \"$@\"");
    }
    // The hooks go to the tool alone, not to the shell that times it.
    std::string clockStep = row.clockStep.empty() ? "" : "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD='"
                            MIRELTO_TEST_HOOKS "' MIRELTO_TEST_WALL_CLOCK_STEP=" + row.clockStep + " ";
    std::string script = sandbox.path("hang.sh");
    sandbox.writeFile(script, "now() { echo $(( $(date +%s%N) / 1000000 )); }\n"
        "start=$(now)\n"
        "{ " + clockStep + "'" + std::string(binary) + "' -I app.bin -O MIRELTO-BOARD" +
        (row.verdict.empty() ? "" : " --verdict " + row.verdict) + (row.everyBoard ? " --all" : "") + " 2>&1 " +
        row.redirections + " & echo $! >tool.pid; wait $!; echo \"status $?\"; } | timeout " +
        std::to_string(row.mostMilliseconds / 1000 + 3) + " cat\n"
        "[ ${PIPESTATUS[1]} -ne 124 ] || echo 'the pipe stayed open after the tool had ended' >&2\n"
        "echo \"took $(( $(now) - $(cat stopped 2>/dev/null || echo $start) ))\" >&2\n" +
        (row.stopped ? "" : "[ -e '" + sandbox.path("hanging.hung") + "' ] || echo 'the drive never hung' >&2\n"));
    if (row.stopped) {
        sandbox.addBackground("while [ ! -e '" + sandbox.path("hanging.hung") + "' ]; do sleep 0.01; done; sleep 0.2\n"
                              "cd '" + sandbox.workPath("") + "'; echo $(( $(date +%s%N) / 1000000 )) >stopped.new\n"
                              "mv stopped.new stopped; kill -TERM $(cat tool.pid)");
    }
    ToolRun run = sandbox.run("/bin/bash", {script});
    if (row.scpNeverStarts) {
        EXPECT_NE(access(scpStarted.c_str(), F_OK), 0) << "scp started on a drive that did not answer";
    }
    EXPECT_EQ(run.out, (row.everyBoard ? "copying app.bin to " + other + "\n" : "") + "copying app.bin to " + drive +
                           "\n" + replaceAll(row.line, "{D}", drive) + "status " + std::to_string(row.exitCode) + "\n")
        << run.err;
    std::size_t took = run.err.rfind("took ");
    if (took == std::string::npos) {
        ADD_FAILURE() << "the run did not end: " << run.err;
        return;
    }
    EXPECT_LT(std::atoll(run.err.c_str() + took + 5), row.mostMilliseconds) << "the run outlasted its bound: " << run.err;
    EXPECT_EQ(run.err.find("never hung"), std::string::npos);
    EXPECT_EQ(run.err.find("stayed open"), std::string::npos) << "what the tool left behind holds the pipe";
}

// The rows with a stop, those without, and those where the drive hangs before
// scp: each takes the time of its bound, and together they would come near a
// case's time limit.
TEST_P(BoardTest, EndsWithinItsBoundWhereverTheDriveHangs)
{
    for (const Hang& row : kHangs) {
        if (row.stopped && !row.scpNeverStarts) {
            expectEndsWithinBound(row, binary());
        }
    }
}

TEST_P(BoardTest, EndsWithinItsBoundWhereverTheDriveHangsWithoutAStop)
{
    for (const Hang& row : kHangs) {
        if (!row.stopped && !row.scpNeverStarts) {
            expectEndsWithinBound(row, binary());
        }
    }
}

TEST_P(BoardTest, EndsWithinItsBoundWhereTheDriveHangsBeforeScp)
{
    for (const Hang& row : kHangs) {
        if (row.scpNeverStarts) {
            expectEndsWithinBound(row, binary());
        }
    }
}

// Three slow boards flashed at once (--all) take about the time of one, not of three.
TEST_P(BoardTest, FlashesSlowBoardsAtOnce)
{
    std::vector<long long> took;
    for (int boards : {1, 3}) {
        SCOPED_TRACE(std::to_string(boards) + " boards");
        Sandbox sandbox;
        std::string source = sandbox.workPath("app.bin");
        // A second at each board's rate.
        sandbox.writeFile(source, firmwareImage(kImageBlocks / 4));
        for (int board = 0; board < boards; ++board) {
            sandbox.addEmulatedBoard("media/ana/MIRELTO-BOARD" + (board == 0 ? std::string() : std::to_string(board)),
                                     source, "never", 256 << 10);
        }
        std::string script = sandbox.path("timed.sh");
        sandbox.writeFile(script, "start=$(date +%s%N)\n'" + std::string(binary()) +
                                      "' -I app.bin -O MIRELTO-BOARD --all >/dev/null\nstatus=$?\n"
                                      "echo \"took $(( ($(date +%s%N) - start) / 1000000 ))\"\nexit $status\n");
        ToolRun run = sandbox.run("/bin/sh", {script});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        for (int board = 0; board < boards; ++board) {
            EXPECT_EQ(sandbox.landedFiles(static_cast<std::size_t>(board)), std::vector<std::string>{"app.bin"});
        }
        took.push_back(std::atoll(run.out.c_str() + run.out.rfind("took ") + 5));
    }
    ASSERT_EQ(took.size(), 2u);
    EXPECT_GT(took[0], 900) << "the board was not slow";
    EXPECT_LT(took[1], took[0] * 2) << "three boards took " << took[1] << " ms, one took " << took[0] << " ms";
}

// A drive that is slow to answer after the copy: a stop during the copy's check
// (its write-out) leads to the removal, which takes its time (every request 150
// ms), and a second stop meanwhile does not cut it short: the copy is gone, and no
// line says that the drive did not answer. The removal begins only once the
// stopped check has ended: nothing else of the run is at work on the drive then.
TEST_P(BoardTest, FinishesTheRemovalWhenStoppedAgain)
{
    Sandbox sandbox;
    sandbox.writeFile(sandbox.workPath("app.bin"), firmwareImage(4));
    std::string drive = sandbox.addHangingDrive("media/ana/MIRELTO-BOARD", "slow");
    std::string landed = sandbox.path("landed-after");
    std::string requests = sandbox.path("hanging.requests");
    sandbox.whileToolRuns(
        [&](pid_t tool) {
            for (int tries = 0; tries < 500 && readFile(requests).find(" fsync\n") == std::string::npos; ++tries) {
                usleep(10000);
            }
            kill(tool, SIGTERM);
            usleep(900000);
            kill(tool, SIGTERM);
        },
        [&] {
            int ignored = std::system(("ls '" + drive + "' >'" + landed + "' 2>&1").c_str());
            (void)ignored;
        });
    ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "MIRELTO-BOARD"});
    EXPECT_EQ(run.exitCode, 128 + SIGTERM);
    EXPECT_EQ(run.out, "copying app.bin to " + drive + "\n");
    EXPECT_EQ(readFile(landed), "") << "the copy stayed on the drive";
    // The process that removed the copy: between its first request and its last
    // (the listing after the run comes later), no other.
    std::string log = readFile(requests);
    std::istringstream lines(log);
    std::vector<std::string> pids;
    std::string remover;
    for (std::string pid, operation; lines >> pid >> operation;) {
        pids.push_back(pid);
        remover = operation == "unlink" ? pid : remover;
    }
    ASSERT_NE(remover, "") << log;
    auto first = std::find(pids.begin(), pids.end(), remover);
    auto last = std::find(pids.rbegin(), pids.rend(), remover).base();
    EXPECT_TRUE(std::all_of(first, last, [&](const std::string& pid) { return pid == remover || pid == "0"; }))
        << "the stopped check was still at work on the drive when the removal began: " << log;
}

// The worker that writes the copy out, killed from outside (as by the OOM killer),
// has not written it out: no delivery.
TEST_P(BoardTest, FailsWhenTheWriteOutIsKilledFromOutside)
{
    Sandbox sandbox;
    std::string source = sandbox.workPath("app.bin");
    sandbox.writeFile(source, firmwareImage());
    std::string board = sandbox.addEmulatedBoard("media/ana/MIRELTO-BOARD", source, "never", 256 << 10);
    std::string finding = sandbox.path("finding");
    sandbox.whileToolRuns(
        [&](pid_t tool) {
            bool writing = awaitWriteOut(sandbox);
            // Once scp has ended, the tool's one child is the worker for its drive.
            std::istringstream children(readFile("/proc/" + std::to_string(tool) + "/task/" + std::to_string(tool) +
                                                 "/children"));
            pid_t worker = 0;
            children >> worker;
            sandbox.writeFile(finding, writing && worker > 0 && kill(worker, SIGKILL) == 0 ? "killed" : "not killed");
        },
        nullptr);
    ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "MIRELTO-BOARD"});
    EXPECT_EQ(readFile(finding), "killed");
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(run.out, "copying app.bin to " + board + "\nthe drive at " + board +
                           " did not answer: the image may not have reached the board\n");
}

// The non-empty lines of one screen as tmux shows it.
std::vector<std::string> screenLines(const std::string& screen)
{
    std::vector<std::string> lines;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

struct SlowFlash {
    const char* what;
    std::string mode;
    int columns;  // the terminal's width
    int linuxExit;
    std::string linuxErr;  // the last line that the tool leaves, after the copying line
    int macosExit;
    std::string macosErr;
    bool background;  // run as a background job, with "stty tostop"
    // Started by a script (the tool is not its job's group leader), or with its
    // standard output into a file (the line follows standard error alone).
    bool throughScript = false;
    bool outputToFile = false;
    int blocks = kImageBlocks / 4;  // the image's size: a second at this board's rate
    long long rate = 256 << 10;     // the board's, in bytes a second
    std::string mountOptions = "";  // the drive's
    std::string copyMessage = "";   // a line that cp prints a second into the copy, or empty
};

const std::vector<SlowFlash> kSlowFlashes = {
    // Started by a script, so that the tool is not its job's group leader; 2 MiB, so
    // that the amount is in tenths of a MiB, rounded down: never more than has
    // reached the board.
    {"a healthy slow board", "never", 100, 0, "", 0, "", false, true, false, 2 * kImageBlocks, 1 << 20},
    {"a slow board that dies half-way", "halfway", 100, 255, "sync_file_range: Input/output error", 0, "", false},
    // Narrower than the line: it is cut, never wrapped onto a second row, and the
    // amount is the last to go. The line follows standard error alone: standard
    // output goes into a file.
    {"a narrow terminal", "never", 30, 0, "", 0, "", false, false, true},
    // A job in the background draws nothing on a terminal that it does not own.
    {"a run in the background", "never", 100, 0, "", 0, "", true},
    // A write-out longer than a check's 10 seconds, from a board faster than the
    // slowest that the deadlines allow for (32 KiB/s): 13 seconds, which the macOS
    // tool spends in one flush that tells nothing.
    {"a board slower than a check's deadline", "never", 100, 0, "", 0, "", false, false, false, kImageBlocks / 2,
     40 << 10},
    // Mounted "sync", the copy itself is the long part (4 seconds at this rate):
    // the line shows how much of it is on the drive while scp copies.
    {"a slow board mounted sync", "never", 100, 0, "", 0, "", false, false, false, kImageBlocks, 256 << 10, "sync"},
    // What the copy prints meanwhile gets a row of its own: the line makes way.
    {"a slow board mounted sync, with a word from cp", "never", 100, 0, "", 0, "", false, false, false, kImageBlocks,
     256 << 10, "sync", "cp: a word from cp"},
};

// The progress line, while scp copies or while the image is written out: its
// words, or on a narrow terminal the amount alone.
bool isCopyProgressLine(const std::string& line)
{
    return line.compare(0, 8, "copying ") == 0 &&
           (line.find(" to the board") != std::string::npos || line.find(" boards") != std::string::npos);
}

bool isProgressLine(const std::string& line)
{
    return line.compare(0, 8, "writing ") == 0 || isCopyProgressLine(line) ||
           (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) && line.find(" of ") != std::string::npos);
}

// Checks that "A of B (P%)" in line agrees with itself and with the image's size:
// A and B are rounded down to their unit (1 KiB, or a tenth of a MiB), P to a whole
// per cent, so A is never more than what has reached the board. The amount ends
// the line whole. Returns A in bytes.
double expectAmountAgrees(const std::string& line, double imageBytes)
{
    std::size_t start = line.rfind(": ");
    start = start == std::string::npos ? 0 : start + 2;
    double written = 0;
    double total = 0;
    char writtenUnit[4] = "";
    char totalUnit[4] = "";
    int share = 0;
    if (std::sscanf(line.c_str() + start, "%lf %3s of %lf %3s (%d%%)", &written, writtenUnit, &total, totalUnit,
                    &share) != 5) {
        return 0;
    }
    auto bytes = [](double value, const std::string& unit) { return value * (unit == "MiB" ? 1 << 20 : 1 << 10); };
    auto precision = [](const std::string& unit) { return unit == "MiB" ? (1 << 20) / 10.0 : 1 << 10; };
    double low = bytes(written, writtenUnit) / (bytes(total, totalUnit) + precision(totalUnit)) * 100;
    double high = (bytes(written, writtenUnit) + precision(writtenUnit)) / bytes(total, totalUnit) * 100;
    EXPECT_LE(bytes(written, writtenUnit), bytes(total, totalUnit)) << line;
    EXPECT_GE(share + 1, low) << line;
    EXPECT_LE(share, high) << line;
    EXPECT_LT(bytes(written, writtenUnit) * 100, (share + 1) * imageBytes) << "more shown than written: " << line;
    EXPECT_EQ(line.back(), ')') << line;
    return bytes(written, writtenUnit);
}

// On a terminal, while the image is written out to a slow board, one line shows
// how much of it has reached the board, and is gone once the tool has ended. The
// terminal is tmux's; its screen is read while the tool runs and after.
TEST_P(BoardTest, ShowsHowMuchOfTheImageHasReachedTheBoard)
{
    if (std::system("command -v tmux >/dev/null") != 0) {
        GTEST_SKIP() << "tmux is not installed";
    }
    // A quarter of the board table's image: a second each at this board's rate.
    for (const SlowFlash& row : kSlowFlashes) {
        SCOPED_TRACE(row.what);
        const std::string image = firmwareImage(row.blocks);
        Sandbox sandbox;
        std::string source = sandbox.workPath("app.bin");
        sandbox.writeFile(source, image);
        std::string board = sandbox.addEmulatedBoard("media/ana/MIRELTO-BOARD", source, row.mode, row.rate,
                                                     row.mountOptions);
        if (!row.copyMessage.empty()) {
            sandbox.wrapCp("( sleep 1; echo '" + row.copyMessage + "' >&2 ) &\n\"$REAL_CP\" \"$@\"; copied=$?; wait; "
                           "exit $copied");
        }
        std::string script = sandbox.path("terminal.sh");
        // The command as typed stays short, whatever the build's path: a line that
        // fills the terminal's width exactly would be joined to the next one.
        std::string command = row.background      ? "stty tostop; \"$tool\" -I app.bin -O MIRELTO-BOARD >log & wait $!"
                              : row.throughScript ? "sh -c \"\\\"\\$tool\\\" -I app.bin -O MIRELTO-BOARD; :\""
                              : row.outputToFile  ? "\"$tool\" -I app.bin -O MIRELTO-BOARD >log"
                                                  : "\"$tool\" -I app.bin -O MIRELTO-BOARD";
        sandbox.writeFile(script, "set -u\n"
            "tmux -S tmux.socket new-session -d -x " + std::to_string(row.columns) +
            " -y 20 'tool=" + binary() + " PS1=\"$ \" bash --norc --noprofile -i'\n"
            "sleep 0.2; tmux -S tmux.socket send-keys '" + command + "; echo $? >status' Enter\n"
            "tries=0; while [ ! -s status ] && [ $tries -lt 300 ]; do\n"
            "  tries=$((tries + 1)); tmux -S tmux.socket capture-pane -p >>during\n"
            // What the board had received once the screen was read.
            "  sed 's/^/<board> /' '" + sandbox.path("board-store") + "/report' >>during 2>/dev/null\n"
            "  echo '<screen>' >>during; sleep 0.05\n"
            "done\n"
            "sleep 0.2; tmux -S tmux.socket capture-pane -pJ >after; tmux -S tmux.socket kill-server\n"
            "cat status\n");
        ToolRun run = sandbox.run("/bin/bash", {script});
        EXPECT_EQ(run.out, std::to_string(macos() ? row.macosExit : row.linuxExit) + "\n") << run.err;
        // While it ran: the line, with a growing share of the image on Linux (a board
        // that dies half-way may die before the line has moved). While scp copies, it
        // counts what is on the drive, which the board may not have had yet.
        std::vector<int> shares;
        std::vector<int> copyShares;
        bool lineShown = false;
        double shownBytes = 0;  // on the screen just read
        std::string shownLine;
        bool ranAhead = false;
        for (const std::string& line : screenLines(readFile(sandbox.workPath("during")))) {
            unsigned long received = 0;
            if (std::sscanf(line.c_str(), "<board> received %lu of", &received) == 1) {
                // What was on the screen had reached the board before the board was asked.
                if (shownBytes > static_cast<double>(received) * kBlockBytes && !ranAhead) {
                    ranAhead = true;
                    ADD_FAILURE() << "the line ran ahead of the board: \"" << shownLine << "\" with " << received
                                  << " blocks received";
                }
                shownBytes = 0;
                continue;
            }
            if (line == "<screen>" || line.compare(0, 8, "<board> ") == 0) {
                shownBytes = 0;
                continue;
            }
            if (!isProgressLine(line)) {
                EXPECT_EQ(line.find("KiB"), std::string::npos) << "the line wrapped: " << line;
                continue;
            }
            EXPECT_LT(line.size(), static_cast<std::size_t>(row.columns));
            lineShown = true;
            std::size_t open = line.rfind('(');
            // The Linux write-out tells its amount from its first word on: the line never
            // goes without it, not even at first.
            if (!macos() && open == std::string::npos && line.compare(0, 8, "writing ") == 0) {
                ADD_FAILURE() << "the write-out's line showed no amount: " << line;
            }
            if (open != std::string::npos && isCopyProgressLine(line)) {
                expectAmountAgrees(line, static_cast<double>(image.size()));
                int share = std::atoi(line.c_str() + open + 1);
                if (copyShares.empty() || copyShares.back() != share) {
                    copyShares.push_back(share);
                }
            } else if (open != std::string::npos) {
                shownBytes = expectAmountAgrees(line, static_cast<double>(image.size()));
                shownLine = line;
                int share = std::atoi(line.c_str() + open + 1);
                if (shares.empty() || shares.back() != share) {
                    shares.push_back(share);
                }
            }
        }
        if (row.background) {
            EXPECT_FALSE(lineShown) << readFile(sandbox.workPath("during"));
            continue;
        }
        EXPECT_TRUE(lineShown) << readFile(sandbox.workPath("during"));
        if (!row.mountOptions.empty()) {
            EXPECT_GE(copyShares.size(), 2u) << "nothing moved while scp copied: " << readFile(sandbox.workPath("during"));
            EXPECT_TRUE(std::is_sorted(copyShares.begin(), copyShares.end()));
        } else if (!macos()) {
            EXPECT_FALSE(shares.empty()) << "the amount is gone: " << readFile(sandbox.workPath("during"));
        }
        // Redrawn as the amount grows, also where each range takes longer than the
        // time between two redraws (the narrow terminal's board: a quarter of a
        // second a range).
        if (!macos() && row.mode == "never" && row.mountOptions.empty()) {
            EXPECT_GE(shares.size(), 2u) << "the line froze: " << readFile(sandbox.workPath("during"));
            EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
        }
        // After: the command, the copying line, any failure's own line, the prompt.
        std::vector<std::string> expected = {"$ " + command + "; echo $? >status"};
        if (!row.outputToFile) {
            expected.push_back("copying app.bin to " + board);
        }
        if (!row.copyMessage.empty()) {
            expected.push_back(row.copyMessage);
        }
        std::string err = macos() ? row.macosErr : row.linuxErr;
        if (!err.empty()) {
            expected.push_back(err);
            expected.push_back("the image did not reach the board: flash it again");
        }
        expected.push_back("$");
        EXPECT_EQ(screenLines(readFile(sandbox.workPath("after"))), expected);
    }
}

// A run sent to the background (Ctrl-Z, bg) while its line is shown leaves the
// terminal to the shell: when it ends it erases nothing, not even the line that the
// user is typing.
TEST_P(BoardTest, ErasesNothingFromTheBackground)
{
    if (std::system("command -v tmux >/dev/null") != 0) {
        GTEST_SKIP() << "tmux is not installed";
    }
    Sandbox sandbox;
    std::string source = sandbox.workPath("app.bin");
    sandbox.writeFile(source, firmwareImage(kImageBlocks / 2));
    sandbox.addEmulatedBoard("media/ana/MIRELTO-BOARD", source, "never", 256 << 10);
    std::string report = sandbox.path("board-store/report");
    sandbox.writeFile(sandbox.path("terminal.sh"), "set -u\n"
        "t() { tmux -S tmux.socket \"$@\"; }\n"
        "t new-session -d -x 100 -y 20 'tool=" + std::string(binary()) + " PS1=\"$ \" bash --norc --noprofile -i'\n"
        "sleep 0.2; t send-keys '(\"$tool\" -I app.bin -O MIRELTO-BOARD; touch done)' Enter\n"
        "tries=0; while grep -q '^received 0 ' '" + report + "' && [ $tries -lt 500 ]; do tries=$((tries + 1)); sleep 0.01; done\n"
        "sleep 0.5; t send-keys C-z; sleep 0.3; t send-keys bg Enter; sleep 0.3; t send-keys partial\n"
        "tries=0; while [ ! -e done ] && [ $tries -lt 2000 ]; do tries=$((tries + 1)); sleep 0.01; done\n"
        "sleep 0.3; t capture-pane -p >after; t kill-server\n");
    ToolRun run = sandbox.run("/bin/bash", {sandbox.path("terminal.sh")});
    std::string after = readFile(sandbox.workPath("after"));
    EXPECT_NE(after.find("$ partial"), std::string::npos) << after << run.err;
}

// A board that restarts on its image and shows its drive again, as NAME1 (the old
// mount directory may linger): with FAIL.TXT when programming failed.
TEST_P(BoardTest, HearsTheVerdictOfABoardThatComesBack)
{
    const std::string failure = "the new image failed its check: the old one still runs";
    for (bool failed : {true, false}) {
        SCOPED_TRACE(failed ? "with FAIL.TXT" : "without");
        Sandbox sandbox;
        std::string source = sandbox.workPath("app.bin");
        sandbox.writeFile(source, firmwareImage());
        std::string board = sandbox.addEmulatedBoard("media/ana/MIRELTO-BOARD", source, "restart");
        std::string staged = sandbox.path("staged");
        sandbox.addBackground("while [ ! -e '" + sandbox.path("board-store/report.dead") + "' ]; do sleep 0.01; done\n"
                              "sleep 0.5; umount -l '" + board + "'; mkdir -p '" + staged + "' '" + board + "1'\n"
                              "mount -t tmpfs back-drive '" + staged + "'\n" +
                              (failed ? "echo '" + failure + "' >'" + staged + "/FAIL.TXT'\n" : "") +
                              "mount --move '" + staged + "' '" + board + "1'");
        ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--verdict", "20"});
        EXPECT_EQ(run.exitCode, failed ? 255 : 0);
        EXPECT_EQ(run.out, "copying app.bin to " + board + "\n" + (failed ? "the board reports: " + failure + "\n" : ""));
        EXPECT_EQ(run.err, "");
    }
}

// While the run waits for the verdict, the drive that went is let go at once, so
// that its device can go too: the loop device under the board's drive closes the
// board's disk once the drive's last user has let go of it.
TEST_P(BoardTest, LetsGoOfTheDriveThatWent)
{
    Sandbox sandbox;
    std::string source = sandbox.workPath("app.bin");
    sandbox.writeFile(source, firmwareImage(16));
    std::string board = sandbox.addEmulatedBoard("media/ana/MIRELTO-BOARD", source, "never");
    std::string released = sandbox.path("board-store/report.released");
    std::string finding = sandbox.path("finding");
    std::string staged = sandbox.path("staged");
    sandbox.addBackground("while [ ! -e '" + board + "/app.bin' ]; do sleep 0.01; done; sleep 1; umount -l '" + board +
                          "'\ntries=0; while [ ! -e '" + released + "' ] && [ $tries -lt 300 ]; do tries=$((tries + 1)); "
                          "sleep 0.01; done\n[ -e '" + released + "' ] && echo released >'" + finding +
                          "' || echo 'still held' >'" + finding + "'\n"
                          "mkdir -p '" + staged + "' && mount -t tmpfs back-drive '" + staged + "' && mount --move '" +
                          staged + "' '" + board + "'");
    ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--verdict", "20"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(readFile(finding), "released\n");
}

// At a terminal, several boards flashed at once (--all) show one progress line for
// them all, never one per board, and it is gone at the end. The boards go at
// different speeds: one quick, one at 512 KiB/s, one at 512 KiB/s mounted "sync",
// whose copy is the long part (about 4 s: each write waits for the file system's
// records too), and one at 128 KiB/s, whose write-out is (8 s). The line
// counts every board's whole image from the start; it tells how far the copies
// have got while any board still copies (a board past its copy counts whole),
// then how far the write-outs have got (a board that has finished counts whole),
// and never goes back. A board's line (cp's word, a second into the long copy)
// gets a row of its own: the line makes way for it.
TEST_P(BoardTest, ShowsOneProgressLineForEveryBoard)
{
    if (std::system("command -v tmux >/dev/null") != 0) {
        GTEST_SKIP() << "tmux is not installed";
    }
    Sandbox sandbox;
    std::string source = sandbox.workPath("app.bin");
    sandbox.writeFile(source, firmwareImage());
    sandbox.addEmulatedBoard("media/ana/MIRELTO-BOARD", source, "never");
    sandbox.addEmulatedBoard("media/ana/MIRELTO-BOARD1", source, "never", 512 << 10);
    std::string syncBoard = sandbox.addEmulatedBoard("media/ana/MIRELTO-BOARD2", source, "never", 512 << 10, "sync");
    sandbox.addEmulatedBoard("media/ana/MIRELTO-BOARD3", source, "never", 128 << 10);
    sandbox.wrapCp("case \"$*\" in *MIRELTO-BOARD2/*) ( sleep 1; echo 'cp: a word from cp' >&2 ) & ;; esac\n"
                   "\"$REAL_CP\" \"$@\"; copied=$?; wait; exit $copied");
    std::string script = sandbox.path("terminal.sh");
    sandbox.writeFile(script, "set -u\n"
        "tmux -S tmux.socket new-session -d -x 150 -y 20 'tool=" + std::string(binary()) +
        " PS1=\"$ \" bash --norc --noprofile -i'\n"
        "sleep 0.2; tmux -S tmux.socket send-keys '\"$tool\" -I app.bin -O MIRELTO-BOARD --all --name fw.bin; "
        "echo $? >status' Enter\n"
        "tries=0; while [ ! -s status ] && [ $tries -lt 500 ]; do\n"
        "  tries=$((tries + 1)); tmux -S tmux.socket capture-pane -p >>during; echo '<screen>' >>during; sleep 0.05\n"
        "done\n"
        "sleep 0.2; tmux -S tmux.socket capture-pane -pJ >after; tmux -S tmux.socket kill-server\ncat status\n");
    ToolRun run = sandbox.run("/bin/bash", {script});
    EXPECT_EQ(run.out, "0\n") << run.err;
    std::string during = readFile(sandbox.workPath("during"));
    // The copy's name, as --name gives it.
    EXPECT_NE(during.find("copying fw.bin to 4 boards: "), std::string::npos) << "nothing while scp copied: " << during;
    EXPECT_NE(during.find("writing fw.bin out to 4 boards"), std::string::npos) << during;
    EXPECT_EQ(during.find("the board"), std::string::npos) << "a line of one board's: " << during;
    // The amount (of the write-out on Linux alone: the macOS one tells none) is of all four images.
    std::vector<int> copyShares;
    std::vector<int> writeShares;
    for (const std::string& line : screenLines(during)) {
        std::size_t open = line.rfind(" (");
        if (!isProgressLine(line) || open == std::string::npos) {
            continue;
        }
        EXPECT_NE(line.find(" of 4.0 MiB ("), std::string::npos) << "counts only some boards' images: " << line;
        expectAmountAgrees(line, 4.0 * firmwareImage().size());
        (isCopyProgressLine(line) ? copyShares : writeShares).push_back(std::atoi(line.c_str() + open + 2));
    }
    EXPECT_TRUE(std::is_sorted(copyShares.begin(), copyShares.end())) << "the amount went back: " << during;
    EXPECT_TRUE(std::is_sorted(writeShares.begin(), writeShares.end())) << "the amount went back: " << during;
    ASSERT_FALSE(copyShares.empty()) << during;
    // While the board mounted "sync" copies, the others are past their copies.
    EXPECT_GE(copyShares.back(), 75) << "the boards past their copies did not count whole: " << during;
    if (!macos()) {
        ASSERT_FALSE(writeShares.empty()) << during;
        EXPECT_GE(writeShares.back(), 75) << "the boards that had finished did not count whole: " << during;
    }
    std::vector<std::string> after = screenLines(readFile(sandbox.workPath("after")));
    EXPECT_NE(std::find(after.begin(), after.end(), syncBoard + ": cp: a word from cp"), after.end())
        << "the board's line was not given a row of its own: " << readFile(sandbox.workPath("after"));
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[after.size() - 2], "4 of 4 boards flashed");
    for (const std::string& line : after) {
        EXPECT_EQ(line.find("writing"), std::string::npos) << line;
        EXPECT_EQ(line.find("boards: "), std::string::npos) << line;
    }
}

// Ctrl-C while the image is written out to a slow board, at a terminal: the
// progress line was on the screen, and is gone once the run has ended by SIGINT.
TEST_P(BoardTest, ErasesTheProgressLineWhenStopped)
{
    if (std::system("command -v tmux >/dev/null") != 0) {
        GTEST_SKIP() << "tmux is not installed";
    }
    Sandbox sandbox;
    std::string source = sandbox.workPath("app.bin");
    sandbox.writeFile(source, firmwareImage());
    std::string board = sandbox.addEmulatedBoard("media/ana/MIRELTO-BOARD", source, "never", 256 << 10);
    std::string report = sandbox.path("board-store/report");
    std::string command = "\"$tool\" -I app.bin -O MIRELTO-BOARD";
    sandbox.writeFile(sandbox.path("terminal.sh"), "set -u\n"
        "t() { tmux -S tmux.socket \"$@\"; }\n"
        "t new-session -d -x 100 -y 20 'tool=" + std::string(binary()) + " PS1=\"$ \" bash --norc --noprofile -i'\n"
        "sleep 0.2; t send-keys '" + command + "' Enter\n"
        "tries=0; while grep -q '^received 0 ' '" + report + "' && [ $tries -lt 500 ]; do tries=$((tries + 1)); sleep 0.01; done\n"
        "sleep 0.5; t capture-pane -p >during; t send-keys C-c\n"
        // Until the shell has its terminal back: the removal waits for what is on its way.
        "tries=0; while [ \"$(t display -p '#{pane_current_command}')\" != bash ] && [ $tries -lt 1000 ]; do\n"
        "  tries=$((tries + 1)); sleep 0.01\ndone\n"
        "t send-keys 'echo $? >status' Enter\n"
        "tries=0; while [ ! -s status ] && [ $tries -lt 1000 ]; do tries=$((tries + 1)); sleep 0.01; done\n"
        "sleep 0.2; t capture-pane -pJ >after; t kill-server; cat status\n");
    ToolRun run = sandbox.run("/bin/bash", {sandbox.path("terminal.sh")});
    EXPECT_EQ(run.out, "130\n") << run.err;
    bool lineShown = false;
    for (const std::string& line : screenLines(readFile(sandbox.workPath("during")))) {
        lineShown = lineShown || isProgressLine(line);
    }
    EXPECT_TRUE(lineShown) << readFile(sandbox.workPath("during"));
    std::vector<std::string> after = screenLines(readFile(sandbox.workPath("after")));
    // The macOS tool may leave its removal to a drive that is still busy with the
    // whole image (see StopsTheWriteOutWhenItIsStopped), and says so.
    if (macos() && after.size() == 5) {
        after.erase(after.begin() + 2);
    }
    std::vector<std::string> expected = {"$ " + command, "copying app.bin to " + board, "$ echo $? >status", "$"};
    EXPECT_EQ(after, expected);
}

INSTANTIATE_TEST_SUITE_P(Builds, BoardTest, testing::ValuesIn(toolBuilds()), BuildName());

} // namespace
