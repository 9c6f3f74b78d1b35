// Command lines that the tool rejects. Each runs with the mount table hidden: a
// rejected command line must never reach it (that would end with status 1).
#include "sandbox.h"

#include <gtest/gtest.h>

namespace {

enum class Only { bothBuilds, linuxBuild, macosBuild };

struct RejectedCommandLine {
    Only only;
    std::vector<std::string> arguments;
    // "{U}" stands for the build's unknown-option wording, "{M}" for the macOS
    // missing-parameters line.
    std::string expectedOut;
};

std::string expandWording(std::string text, const ToolBuild& build)
{
    const std::pair<std::string, std::string> wordings[] = {
        {"{U}", build.macos ? "error: unknown option " : "unknown option "},
        {"{M}", "error: missing parameters\n"},
    };
    for (const auto& wording : wordings) {
        for (std::size_t at; (at = text.find(wording.first)) != std::string::npos;) {
            text.replace(at, wording.first.size(), wording.second);
        }
    }
    return text;
}

const std::string kLongValue(256, 'v');
const std::string kLongestValue(255, 'v');

const std::vector<RejectedCommandLine> kRejectedCommandLines = {
    // Unknown arguments: each gets its line, in order, and the scan moves on by one.
    {Only::bothBuilds, {"-x", "foo", "-I", "a.bin", "-O", "BOARD"}, "{U}-x\n{U}foo\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "extra"}, "{U}extra\n"},
    {Only::bothBuilds, {"-i", "a.bin", "-O", "BOARD"}, "{U}-i\n{U}a.bin\n"},
    {Only::bothBuilds, {"--I", "a.bin", "-O", "BOARD"}, "{U}--I\n{U}a.bin\n"},
    {Only::bothBuilds, {"-Ia.bin", "-O", "BOARD"}, "{U}-Ia.bin\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-OBOARD"}, "{U}-OBOARD\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-Ox", "BOARD"}, "{U}-Ox\n{U}BOARD\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-o", "BOARD"}, "{U}-o\n{U}BOARD\n"},
    // An option as the very last argument has no value.
    {Only::bothBuilds, {"-I", "a.bin", "-O"}, "{U}-O\n"},
    {Only::bothBuilds, {"-O", "BOARD", "-x", "-I"}, "{U}-x\n{U}-I\n"},
    // Both options are required, however long the command line.
    {Only::bothBuilds, {"-I", "a.bin", "-I", "b.bin"}, "missing option -O\n"},
    {Only::bothBuilds, {"-O", "BOARD", "-O", "OTHER"}, "missing option -I\n"},
    // Values that do not fit are rejected, never shortened; the scan goes on.
    {Only::bothBuilds, {"-I", kLongValue, "-O", "BOARD"}, "value of -I is longer than 255 bytes\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", kLongValue, "extra"},
     "value of -O is longer than 255 bytes\n{U}extra\n"},
    {Only::bothBuilds, {"-I", kLongValue, "-O", kLongValue},
     "value of -I is longer than 255 bytes\nvalue of -O is longer than 255 bytes\n"},
    // --wait and --verdict take a number of seconds, 0 or more.
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--wait", "soon"}, "--wait takes a number of seconds, not soon\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--wait", "-1"}, "--wait takes a number of seconds, not -1\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--wait=1s"}, "--wait takes a number of seconds, not 1s\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--wait="}, "--wait takes a number of seconds, not \n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--wait", "."}, "--wait takes a number of seconds, not .\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--wait"}, "{U}--wait\n"},
    // A number too large says the largest.
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--wait", "12345678901234567890"},
     "--wait takes a number of seconds up to 999999999, not 12345678901234567890\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--verdict", "1000000000"},
     "--verdict takes a number of seconds up to 999999999, not 1000000000\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--wait=1000000000.5"},
     "--wait takes a number of seconds up to 999999999, not 1000000000.5\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--verdict", "1e3"}, "--verdict takes a number of seconds, not 1e3\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--verdict"}, "{U}--verdict\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--waiting", "1"}, "{U}--waiting\n{U}1\n"},
    // --name takes a plain file name for the copy: not empty, no /, not . or .., at
    // most 255 bytes; nothing is read.
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--name", ""},
     "--name takes a plain file name (no /, not . or ..), not \n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--name="},
     "--name takes a plain file name (no /, not . or ..), not \n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--name", "fw/app.bin"},
     "--name takes a plain file name (no /, not . or ..), not fw/app.bin\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--name=/app.bin"},
     "--name takes a plain file name (no /, not . or ..), not /app.bin\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--name", "app.bin/"},
     "--name takes a plain file name (no /, not . or ..), not app.bin/\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--name", "."},
     "--name takes a plain file name (no /, not . or ..), not .\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--name", ".."},
     "--name takes a plain file name (no /, not . or ..), not ..\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--name", kLongValue}, "value of --name is longer than 255 bytes\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--name"}, "{U}--name\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--names", "app.bin"}, "{U}--names\n{U}app.bin\n"},
    {Only::bothBuilds, {"-O", "BOARD", "--name", "app.bin"}, "missing option -I\n"},
    // --count takes a whole number of boards, 1 or more, and goes with --each; --all,
    // --each and --list are one mode each.
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--each", "--count", "0"},
     "--count takes a number of boards, 1 to 999999999, not 0\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--each", "--count=2.5"},
     "--count takes a number of boards, 1 to 999999999, not 2.5\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--each", "--count", "2.0"},
     "--count takes a number of boards, 1 to 999999999, not 2.0\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--each", "--count", "1000000000"},
     "--count takes a number of boards, 1 to 999999999, not 1000000000\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--each", "--count"}, "{U}--count\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--count", "2"}, "--count goes with --each\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--all", "--count", "2"}, "--count goes with --each\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--each", "--all"}, "--all, --each and --list go one at a time\n"},
    {Only::bothBuilds, {"-O", "BOARD", "--list", "--each"}, "--all, --each and --list go one at a time\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--each", "--jsonl"}, "{U}--jsonl\n"},
    // A later valid option never clears an earlier rejection.
    {Only::bothBuilds, {"-x", "-I", "a.bin", "-O", "BOARD", "--wait=1"}, "{U}-x\n"},
    {Only::bothBuilds, {"-x", "-I", "a.bin", "-O", "BOARD", "--verdict", "1"}, "{U}-x\n"},
    {Only::bothBuilds, {"-x", "-I", "a.bin", "-O", "BOARD", "--all"}, "{U}-x\n"},
    {Only::bothBuilds, {"--name", "..", "-I", "a.bin", "-O", "BOARD", "--name", "app.bin"},
     "--name takes a plain file name (no /, not . or ..), not ..\n"},
    // --serial and --port take the whole serial or port: not an empty one.
    {Only::bothBuilds, {"-I", "a.bin", "--serial", ""}, "--serial takes the board's whole serial number, not an empty one\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--port="},
     "--port takes the board's whole port path (such as 1-4.2), not an empty one\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--serial"}, "{U}--serial\n"},
    {Only::bothBuilds, {"-I", "a.bin", "-O", "BOARD", "--port"}, "{U}--port\n"},
    {Only::bothBuilds, {"-I", "a.bin", "--serial", kLongValue}, "value of --serial is longer than 255 bytes\n"},
    // A serial or port names the board without -O; -I is still needed.
    {Only::bothBuilds, {"--serial", "E66038B713249237", "--wait", "1"}, "missing option -I\n"},
    {Only::bothBuilds, {"--port", "1-4.2", "--all", "--wait", "1"}, "missing option -I\n"},
    // --list needs -O alone; --all needs both.
    {Only::bothBuilds, {"-I", "a.bin", "--list", "--wait", "1"}, "missing option -O\n"},
    {Only::bothBuilds, {"-O", "BOARD", "--all", "--wait", "1"}, "missing option -I\n"},
    // Short command lines: the Linux tool names what is missing...
    {Only::linuxBuild, {}, "missing option -I\nmissing option -O\n"},
    {Only::linuxBuild, {"-I", "a.bin"}, "missing option -O\n"},
    {Only::linuxBuild, {"-O", "BOARD"}, "missing option -I\n"},
    {Only::linuxBuild, {"-x"}, "{U}-x\n"},
    {Only::linuxBuild, {"-I"}, "{U}-I\n"},
    {Only::linuxBuild, {"-I", kLongestValue}, "missing option -O\n"},
    {Only::linuxBuild, {"-O", kLongValue}, "value of -O is longer than 255 bytes\n"},
    // ...the macOS tool counts the arguments first.
    {Only::macosBuild, {}, "{M}"},
    {Only::macosBuild, {"-I", "a.bin"}, "{M}"},
    {Only::macosBuild, {"-O", "BOARD"}, "{M}"},
    {Only::macosBuild, {"-x"}, "{M}{U}-x\n"},
    {Only::macosBuild, {"-I"}, "{M}{U}-I\n"},
    {Only::macosBuild, {"-O", kLongValue}, "{M}value of -O is longer than 255 bytes\n"},
};

class RejectedCommandLineTest : public testing::TestWithParam<ToolBuild> {
protected:
    void SetUp() override
    {
        if (!namespaceProblem().empty()) {
            GTEST_SKIP() << namespaceProblem();
        }
    }
};

TEST_P(RejectedCommandLineTest, PrintsOneLinePerProblemAndNeverReadsTheMountTable)
{
    const ToolBuild& build = GetParam();
    for (const RejectedCommandLine& row : kRejectedCommandLines) {
        if ((row.only == Only::linuxBuild && build.macos) || (row.only == Only::macosBuild && !build.macos)) {
            continue;
        }
        std::string shown;
        for (const std::string& argument : row.arguments) {
            shown += " " + argument.substr(0, 12);
        }
        SCOPED_TRACE("arguments:" + shown);
        Sandbox sandbox;
        sandbox.addDrive("mnt/BOARD");
        sandbox.hideMountTable();
        ToolRun run = sandbox.run(build.binary, row.arguments);
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_EQ(run.out, expandWording(row.expectedOut, build));
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(sandbox.landedFiles(0).empty());
    }
}

// --help, -h and --version alone on the command line answer on standard output,
// before anything else is checked, and read no mount table; with anything else
// beside them they are unknown options as before.
TEST_P(RejectedCommandLineTest, AnswersHelpAndVersion)
{
    const ToolBuild& build = GetParam();
    const std::string usage =
        "usage: mirelto -I FILE -O FRAGMENT [--serial SERIAL] [--port PORT]\n";
    struct Question {
        std::vector<std::string> arguments;
        int exitCode;
        std::string out;  // "{usage}...": the usage, then more lines
    };
    const std::vector<Question> questions = {
        {{"--help"}, 0, "{usage}"},
        {{"-h"}, 0, "{usage}"},
        {{"--version"}, 0, "mirelto 1.0.0\n"},
        {{"--help", "-I", "a.bin", "-O", "BOARD"}, 255, "{U}--help\n"},
        {{"--version", "--help"}, 255, build.macos ? "{M}{U}--version\n{U}--help\n" : "{U}--version\n{U}--help\n"},
    };
    for (const Question& question : questions) {
        SCOPED_TRACE(question.arguments[0] + " and " + std::to_string(question.arguments.size() - 1) + " more");
        Sandbox sandbox;
        sandbox.addDrive("mnt/BOARD");
        sandbox.hideMountTable();
        ToolRun run = sandbox.run(build.binary, question.arguments);
        EXPECT_EQ(run.exitCode, question.exitCode);
        if (question.out == "{usage}") {
            EXPECT_EQ(run.out.compare(0, usage.size(), usage), 0) << run.out;
            EXPECT_NE(run.out.find("--version"), std::string::npos) << run.out;
        } else {
            EXPECT_EQ(run.out, expandWording(question.out, build));
        }
        EXPECT_EQ(run.err, "");
    }
}

// An answer that cannot be written (a full disk, /dev/full) is a failure, said on
// standard error.
TEST_P(RejectedCommandLineTest, FailsWhenTheAnswerCannotBeWritten)
{
    const ToolBuild& build = GetParam();
    for (const char* question : {"--help", "--version"}) {
        SCOPED_TRACE(question);
        Sandbox sandbox;
        std::string script = sandbox.path("full.sh");
        sandbox.writeFile(script, std::string("exec '") + build.binary + "' " + question + " >/dev/full\n");
        ToolRun run = sandbox.run("/bin/sh", {script});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "write: No space left on device\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, RejectedCommandLineTest, testing::ValuesIn(toolBuilds()), BuildName());

} // namespace
