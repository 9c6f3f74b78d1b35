// A line of boards (--each): boards plugged in one after another while the tool
// runs, each flashed once as it appears; and every outcome as JSON Lines (--json).
#include "pluggedDrives.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <unistd.h>

namespace {

class BoardLineTest : public testing::TestWithParam<ToolBuild> {
protected:
    void SetUp() override
    {
        if (!namespaceProblem().empty()) {
            GTEST_SKIP() << namespaceProblem();
        }
    }
    const char* binary() const { return GetParam().binary; }
};

const std::string kFailure = "the new image failed its check: the old one still runs";

std::string boardDirectory(int board)
{
    return "media/ana/MIRELTO-BOARD" + (board == 0 ? std::string() : std::to_string(board));
}

std::string replaceBoards(std::string text, const std::vector<std::string>& directories)
{
    for (std::size_t board = 0; board < directories.size(); ++board) {
        std::string mark = "{" + std::to_string(board) + "}";
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
            text.replace(at, mark.size(), directories[board]);
        }
    }
    return text;
}

std::string sortedLines(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line + "\n");
    }
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines) {
        sorted += line;
    }
    return sorted;
}

// A cp in front of the real one that notes each copy's target, so that a case can
// count how often each board was flashed.
void noteEveryCopy(Sandbox& sandbox)
{
    sandbox.wrapCp("for target; do :; done\necho \"$target\" >>'" + sandbox.path("copies") +
                   "'\nexec \"$REAL_CP\" \"$@\"");
}

int copiesOnto(const Sandbox& sandbox, const std::string& directory)
{
    std::istringstream copies(readFile(sandbox.path("copies")));
    int count = 0;
    for (std::string target; std::getline(copies, target);) {
        count += target == directory + "/app.bin";
    }
    return count;
}

struct LineRow {
    const char* what;
    std::vector<double> plugs;         // when each board's drive appears, seconds after the start (< 0: before)
    std::vector<std::string> options;  // after -I app.bin -O MIRELTO-BOARD --each
    std::string background;            // shell commands while the tool runs; "{N}" is board N's directory
    int exitCode;
    std::vector<int> copies;  // how often each board is flashed
    std::string out;          // "{N}" stands for board N's directory
    bool anyOrder;            // boards run at once: their lines may come in any order
    long long endsAfter;      // the run's bounds, in milliseconds from its start
    long long endsBefore;
};

const std::vector<LineRow> kLineRows = {
    // They stay mounted all along: each is flashed once all the same.
    {"three boards at intervals", {0.2, 0.7, 1.2}, {"--wait", "1.5"}, "", 0, {1, 1, 1},
     "copying app.bin to {0}\n{0}: flashed\ncopying app.bin to {1}\n{1}: flashed\ncopying app.bin to {2}\n"
     "{2}: flashed\n3 of 3 boards flashed\n",
     false, 2600, 6000},
    {"--count 2 ends after two", {0.2, 0.6, 4.0}, {"--count", "2"}, "", 0, {1, 1, 0},
     "copying app.bin to {0}\n{0}: flashed\ncopying app.bin to {1}\n{1}: flashed\n2 of 2 boards flashed\n", false, 500, 3500},
    // All there from the start: the first two in the table's order.
    {"--count 2 with three boards there at once", {-1, -1, -1}, {"--count", "2"}, "", 0, {1, 1, 0},
     "copying app.bin to {0}\ncopying app.bin to {1}\n{0}: flashed\n{1}: flashed\n2 of 2 boards flashed\n", true, 0, 3500},
    {"--wait 2 ends after two quiet seconds", {0.3, 1.0}, {"--wait", "2"}, "", 0, {1, 1},
     "copying app.bin to {0}\n{0}: flashed\ncopying app.bin to {1}\n{1}: flashed\n2 of 2 boards flashed\n", false, 2900,
     6000},
    // The board that reports is done at once; the other one's verdict waits out its time.
    {"one board that reports", {0.2, 0.6}, {"--count", "2", "--verdict", "1.5"},
     "while [ ! -e '{1}/app.bin' ]; do sleep 0.01; done\necho '" + kFailure + "' >'{1}/FAIL.TXT'", 255, {1, 1},
     "copying app.bin to {0}\ncopying app.bin to {1}\n{1}: the board reports: " + kFailure +
         "\n{1}: failed\n{0}: flashed\n1 of 2 boards flashed; failed: {1}\n",
     false, 1600, 6000},
    // Nothing comes: as a run that waits for one board.
    // Its drive goes as it restarts, and a new one is mounted at its directory: the
    // board come back, which its verdict hears, and which is not flashed again.
    {"a board that restarts and comes back", {0.2}, {"--wait", "2", "--verdict", "5"},
     "while [ ! -e '{0}/app.bin' ]; do sleep 0.01; done\nsleep 0.3; umount -l '{0}'; mount -t tmpfs back-drive '{0}'", 0,
     {1}, "copying app.bin to {0}\n{0}: flashed\n1 of 1 boards flashed\n", false, 2100, 6000},
    {"no board within --wait", {}, {"--wait", "0.5"}, "", 255, {},
     "MIRELTO-BOARD not found. please ensure the device is correctly connected\n", false, 450, 3000},
};

TEST_P(BoardLineTest, FlashesEachBoardOnceAsItIsPluggedIn)
{
    for (const LineRow& row : kLineRows) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        sandbox.writeFile(sandbox.workPath("app.bin"), "firmware\n");
        noteEveryCopy(sandbox);
        PluggedDrives plugged(sandbox);
        std::vector<std::string> directories;
        for (std::size_t board = 0; board < row.plugs.size(); ++board) {
            std::string directory = boardDirectory(static_cast<int>(board));
            directories.push_back(row.plugs[board] < 0 ? sandbox.addDrive(directory)
                                                       : plugged.plugDrive(directory, row.plugs[board]));
        }
        plugged.start();
        if (!row.background.empty()) {
            sandbox.addBackground(replaceBoards(row.background, directories));
        }
        sandbox.endWithin(row.endsBefore + 5000);
        std::vector<std::string> arguments = {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--each"};
        arguments.insert(arguments.end(), row.options.begin(), row.options.end());
        ToolRun run = sandbox.run(binary(), arguments);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err;
        if (row.anyOrder) {
            EXPECT_EQ(sortedLines(run.out), sortedLines(replaceBoards(row.out, directories)));
        } else {
            EXPECT_EQ(run.out, replaceBoards(row.out, directories));
        }
        EXPECT_EQ(run.err, "");
        for (std::size_t board = 0; board < row.copies.size(); ++board) {
            EXPECT_EQ(copiesOnto(sandbox, directories[board]), row.copies[board]) << "board " << board;
        }
        EXPECT_GE(run.milliseconds, row.endsAfter) << "the run ended too soon";
        EXPECT_LT(run.milliseconds, row.endsBefore) << "the run went on too long";
    }
}

// A stop while one board's copy is in flight: that copy is taken off its board, the
// board done before keeps its image, the last line names it, and the run ends by
// the signal.
TEST_P(BoardLineTest, TakesTheCopyInFlightOffItsBoardWhenStopped)
{
    if (!Sandbox::emulatedBoardProblem().empty()) {
        GTEST_SKIP() << Sandbox::emulatedBoardProblem();
    }
    Sandbox sandbox;
    std::string source = sandbox.workPath("app.bin");
    // Mounted "sync", the board takes the copy itself at its rate: four seconds.
    sandbox.writeFile(source, std::string(1 << 20, 'f'));
    PluggedDrives plugged(sandbox);
    std::string quick = plugged.plugDrive(boardDirectory(0), 0.1);
    std::string slow = plugged.plugEmulatedBoard(boardDirectory(1), source, "never", 256 << 10, 0.5, "sync");
    plugged.start();
    std::string inFlight = slow + "/app.bin";
    sandbox.whileToolRuns(
        [inFlight](pid_t tool) {
            for (int tries = 0; tries < 1000 && access(inFlight.c_str(), F_OK) != 0; ++tries) {
                usleep(10000);
            }
            usleep(300000);
            kill(tool, SIGTERM);
        },
        [] {});
    sandbox.endWithin(15000);
    ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--each"});
    EXPECT_EQ(run.exitCode, 128 + SIGTERM) << run.err;
    EXPECT_EQ(run.out, "copying app.bin to " + quick + "\n" + quick + ": flashed\ncopying app.bin to " + slow +
                           "\nstopped: 1 of 2 boards have the image: " + quick + "\n");
    EXPECT_EQ(sandbox.landedFiles(0), std::vector<std::string>{"app.bin"});
    EXPECT_TRUE(sandbox.landedFiles(1).empty()) << "the copy in flight stayed";
}

// A board with a USB device is known by it: the board that restarts and comes
// back under another number (its old directory still there), after its run has
// ended, is not flashed again, and its JSON line names its serial and port; a
// board of another serial at that number is a new board.
TEST_P(BoardLineTest, KnowsABoardByItsUsbDevice)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "no USB drives of the tests' own: loop devices need root";
    }
    Sandbox sandbox;
    sandbox.writeFile(sandbox.workPath("app.bin"), "firmware\n");
    noteEveryCopy(sandbox);
    PluggedDrives plugged(sandbox);
    std::string board = plugged.plugUsbDrive(boardDirectory(0), {"1-4.2", "SER-A"}, 0.2);
    std::string comeBack = sandbox.path(boardDirectory(1));
    std::string other = sandbox.path(boardDirectory(2));
    plugged.at(0.8, "umount -l '{D}'\n" + sandbox.usbDriveLater(boardDirectory(1), {"1-4.2", "SER-A"}), 0);
    plugged.at(1.4, sandbox.usbDriveLater(boardDirectory(2), {"1-4.3", "SER-B"}), 0);
    plugged.start();
    sandbox.endWithin(15000);
    ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--each", "--wait", "2", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(copiesOnto(sandbox, board), 1);
    EXPECT_EQ(copiesOnto(sandbox, comeBack), 0) << "the board come back was flashed again";
    EXPECT_EQ(copiesOnto(sandbox, other), 1) << "the other board was not flashed";
    EXPECT_EQ(jsonFields(sandbox, run.out, {"directory", "serial", "port", "outcome"}),
              "ok|" + board + "|SER-A|1-4.2|flashed\nok|" + other + "|SER-B|1-4.3|flashed\n");
    EXPECT_NE(run.err.find("2 of 2 boards flashed\n"), std::string::npos) << run.err;
}

// --json in every mode: standard output holds one JSON object a board (or a drive
// listed), whatever bytes the board's directory holds; the lines for people go to
// standard error.
TEST_P(BoardLineTest, GivesEveryOutcomeAsJsonLines)
{
    // A newline, a quote and a byte that is no part of a UTF-8 character.
    const std::string odd = "media/ana/MIRELTO-BOARD \"q\"\nx\xff";
    struct JsonRow {
        const char* what;
        std::vector<std::string> options;
        bool plugLater;  // the boards appear while the tool runs
        int exitCode;
        std::string fields;  // "{0}" and "{1}": the boards' directories as escapedBytes shows them
    };
    const std::vector<JsonRow> rows = {
        {"a single run", {"-I", "app.bin", "-O", "MIRELTO-BOARD/"}, false, 0,
         "ok|{0}|null|null|flashed|null|9|null\n"},
        {"--all", {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--all"}, false, 0,
         "ok|{0}|null|null|flashed|null|9|null\nok|{1}|null|null|flashed|null|9|null\n"},
        {"--each", {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--each", "--count", "2"}, true, 0,
         "ok|{0}|null|null|flashed|null|9|null\nok|{1}|null|null|flashed|null|9|null\n"},
        {"--list", {"-O", "MIRELTO-BOARD", "--list"}, false, 0, "ok|{0}|null|null|(missing)|(missing)|(missing)|(missing)\n"
                                                               "ok|{1}|null|null|(missing)|(missing)|(missing)|(missing)\n"},
    };
    for (const JsonRow& row : rows) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        sandbox.writeFile(sandbox.workPath("app.bin"), "firmware\n");
        PluggedDrives plugged(sandbox);
        std::vector<std::string> directories;
        for (const std::string& directory : {boardDirectory(0), odd}) {
            // Without a moment of their own, the drives are there before the tool looks.
            directories.push_back(row.plugLater ? plugged.plugDrive(directory, directories.empty() ? 0.3 : 0.8)
                                                : sandbox.addDrive(directory));
        }
        plugged.start();
        std::vector<std::string> arguments = row.options;
        arguments.push_back("--json");
        ToolRun run = sandbox.run(binary(), arguments);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err;
        std::vector<std::string> shown;
        for (const std::string& directory : directories) {
            shown.push_back(escapedBytes(directory));
        }
        // One line a board as soon as its outcome is known: in no fixed order.
        EXPECT_EQ(sortedLines(jsonFields(sandbox, run.out,
                                         {"directory", "serial", "port", "outcome", "report", "bytes", "reason"})),
                  sortedLines(replaceBoards(row.fields, shown)))
            << run.out;
    }
}

// A failed board's reason and a board's report reach the program that reads the
// lines, and the lines for people still say them on standard error.
TEST_P(BoardLineTest, GivesTheReasonAndTheReportAsJson)
{
    Sandbox sandbox;
    sandbox.writeFile(sandbox.workPath("app.bin"), "firmware\n");
    std::string reporting = sandbox.addDrive(boardDirectory(0));
    std::string failing = sandbox.addDrive(boardDirectory(1));
    sandbox.addBackground("while [ ! -e '" + reporting + "/app.bin' ]; do sleep 0.01; done\necho '" + kFailure +
                          "' >'" + reporting + "/FAIL.TXT'");
    sandbox.wrapScp("for target; do :; done\ncase $target in '" + failing + "'*) exit 1;; esac\nexec \"$REAL_SCP\" \"$@\"");
    ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--all", "--verdict", "3", "--json"});
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(sortedLines(jsonFields(sandbox, run.out, {"directory", "outcome", "report", "reason", "imageOnBoard"})),
              sortedLines("ok|" + reporting + "|reported|" + kFailure + "|null|true\nok|" + failing +
                          "|failed|null|copy failed: scp exited with status 1|false\n"));
    EXPECT_NE(run.err.find(reporting + ": the board reports: " + kFailure + "\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("0 of 2 boards flashed; failed: " + reporting + ", " + failing + "\n"), std::string::npos)
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(Builds, BoardLineTest, testing::ValuesIn(toolBuilds()), BuildName());

} // namespace
