// Every board's outcome as JSON Lines (--json), for a program that drives the tool.
#include "pluggedDrives.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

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

const std::string kFailure = "The interface firmware FAILED to reset/halt the target MCU";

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
