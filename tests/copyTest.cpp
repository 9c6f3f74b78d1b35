// Runs that reach the mount table: the search, the copy by the real scp onto real
// mounted drives, and every way in which the image can fail to reach the board.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

namespace {

class ToolTest : public testing::TestWithParam<ToolBuild> {
protected:
    void SetUp() override
    {
        if (!namespaceProblem().empty()) {
            GTEST_SKIP() << namespaceProblem();
        }
    }
    const char* binary() const { return GetParam().binary; }
    bool macos() const { return GetParam().macos; }
};

std::string imageBytes(const std::string& name)
{
    std::string bytes = "image of " + name + "\n";
    for (int value = 0; value < 4096; ++value) {
        bytes += static_cast<char>(value * 7 % 256);
    }
    return bytes;
}

std::string lastPathComponent(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

std::string announcement(const std::string& source, const std::string& mountDirectory)
{
    return "copying " + source + " to " + mountDirectory + "\n";
}

// Checks that exactly source, byte for byte, landed on drive index and on no other.
void expectLandedOnlyOn(const Sandbox& sandbox, std::size_t driveCount, std::size_t index,
                        const std::string& source)
{
    std::string name = lastPathComponent(source);
    for (std::size_t drive = 0; drive < driveCount; ++drive) {
        if (drive == index) {
            EXPECT_EQ(sandbox.landedFiles(drive), std::vector<std::string>{name}) << "drive " << drive;
            EXPECT_EQ(sandbox.landedFile(drive, name), imageBytes(source)) << "drive " << drive;
        } else {
            EXPECT_TRUE(sandbox.landedFiles(drive).empty()) << "drive " << drive;
        }
    }
}

struct AcceptedCopy {
    const char* what;
    std::vector<std::string> drives;     // relative to the sandbox root, mounted in this order
    std::vector<std::string> arguments;  // "{W}" stands for the tool's working directory
    std::string source;                  // the file that must land, as announced
    std::size_t landsOn;
};

const std::vector<AcceptedCopy> kAcceptedCopies = {
    {"plain", {"mnt/BOARD"}, {"-I", "app.bin", "-O", "BOARD"}, "app.bin", 0},
    {"options in either order", {"mnt/BOARD"}, {"-O", "BOARD", "-I", "app.bin"}, "app.bin", 0},
    {"last match wins", {"mnt/BOARD-1", "mnt/BOARD-2"}, {"-I", "app.bin", "-O", "BOARD"}, "app.bin", 1},
    {"pattern anywhere in the directory", {"mnt/my-BOARD-3", "mnt/other"}, {"-I", "app.bin", "-O", "ARD-"},
     "app.bin", 0},
    {"empty pattern matches the last entry", {"mnt/one", "mnt/two"}, {"-I", "app.bin", "-O", ""}, "app.bin", 1},
    {"slash matches the last entry", {"mnt/one", "mnt/two"}, {"-I", "app.bin", "-O", "/"}, "app.bin", 1},
    {"blank in the mount directory", {"mnt/MY BOARD"}, {"-I", "app.bin", "-O", "Y BO"}, "app.bin", 0},
    {"colon in the mount directory", {"mnt/fw:BOARD"}, {"-I", "app.bin", "-O", "BOARD"}, "app.bin", 0},
    {"last -I wins", {"mnt/BOARD"}, {"-I", "a.bin", "-I", "b.bin", "-O", "BOARD"}, "b.bin", 0},
    {"option value taken verbatim", {"mnt/BOARD"}, {"-I", "-O", "-O", "BOARD"}, "-O", 0},
    {"absolute source", {"mnt/BOARD"}, {"-I", "{W}/app.bin", "-O", "BOARD"}, "{W}/app.bin", 0},
    {"blank in the source", {"mnt/BOARD"}, {"-I", "my app.bin", "-O", "BOARD"}, "my app.bin", 0},
    // Names that scp would take for a host or an option stay local files.
    {"source like host:path", {"mnt/BOARD"}, {"-I", "fw:v2.bin", "-O", "BOARD"}, "fw:v2.bin", 0},
    {"source like an option", {"mnt/BOARD"}, {"-I", "-p", "-O", "BOARD"}, "-p", 0},
    {"source like an option with a value", {"mnt/BOARD"}, {"-I", "-oProxyCommand=touch PWNED", "-O", "BOARD"},
     "-oProxyCommand=touch PWNED", 0},
};

std::string expandWorkDirectory(std::string text, const Sandbox& sandbox)
{
    std::size_t at = text.find("{W}");
    if (at != std::string::npos) {
        text.replace(at, 3, sandbox.path("work"));
    }
    return text;
}

TEST_P(ToolTest, CopiesOntoTheLastMatchingDrive)
{
    for (const AcceptedCopy& row : kAcceptedCopies) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::vector<std::string> mountDirectories;
        for (const std::string& drive : row.drives) {
            mountDirectories.push_back(sandbox.addDrive(drive));
        }
        std::vector<std::string> arguments;
        for (std::size_t index = 0; index < row.arguments.size(); ++index) {
            arguments.push_back(expandWorkDirectory(row.arguments[index], sandbox));
            if (row.arguments[index] == "-I" && index + 1 < row.arguments.size()) {
                std::string value = row.arguments[++index];
                arguments.push_back(expandWorkDirectory(value, sandbox));
                sandbox.writeFile(sandbox.workPath(lastPathComponent(value)), imageBytes(value));
            }
        }
        std::string source = expandWorkDirectory(row.source, sandbox);
        ToolRun run = sandbox.run(binary(), arguments);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, announcement(source, mountDirectories[row.landsOn]));
        EXPECT_EQ(run.err, "");
        expectLandedOnlyOn(sandbox, row.drives.size(), row.landsOn, row.source);
        EXPECT_EQ(readFile(sandbox.workPath("PWNED")), "");
    }
}

// The macOS listing fills a fixed-size table in the simplest reading of the platform
// call: a board behind more than that many file systems must still be found.
TEST_P(ToolTest, FindsTheBoardBehindHundredsOfMounts)
{
    Sandbox sandbox;
    const std::size_t otherDrives = 300;
    for (std::size_t index = 0; index < otherDrives; ++index) {
        sandbox.addDrive("mnt/disk" + std::to_string(index));
    }
    std::string board = sandbox.addDrive("mnt/BOARD");
    sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
    ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, announcement("app.bin", board));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(sandbox.landedFile(otherDrives, "app.bin"), imageBytes("app.bin"));
}

struct MissingDevice {
    const char* what;
    std::string driveDevice;
    std::string pattern;
};

const std::vector<MissingDevice> kMissingDevices = {
    {"no such directory", "mirelto-drive", "NO-SUCH-BOARD"},
    {"the match is case-sensitive", "mirelto-drive", "board"},
    {"the device name is not consulted", "/dev/sdz9", "/dev/sdz9"},
    {"the device name is not consulted, even in part", "BOARDDEV", "BOARDDEV"},
};

TEST_P(ToolTest, ReportsADeviceThatIsNotMounted)
{
    for (const MissingDevice& row : kMissingDevices) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        sandbox.addDrive("mnt/BOARD", row.driveDevice);
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", row.pattern});
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_EQ(run.out, row.pattern + " not found. please ensure the device is correctly connected\n");
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(sandbox.landedFiles(0).empty());
    }
}

TEST_P(ToolTest, EndsWithStatusOneWhenTheMountTableCannotBeRead)
{
    Sandbox sandbox;
    sandbox.addDrive("mnt/BOARD");
    sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
    sandbox.hideMountTable();
    ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string(macos() ? "getfsstat" : "setmntent") + ": No such device or address\n");
    EXPECT_TRUE(sandbox.landedFiles(0).empty());
}

// A relative path under the sandbox root whose absolute path is exactly length bytes
// long and ends in tail.
std::string relativePathOfLength(const Sandbox& sandbox, std::size_t length, const std::string& tail)
{
    std::size_t rootLength = sandbox.path("").size();
    std::size_t padding = length - rootLength - tail.size() - 1;
    return std::string(padding, 'p') + "/" + tail;
}

TEST_P(ToolTest, TakesPathsOfExactly255Bytes)
{
    Sandbox sandbox;
    std::string boardRelative = relativePathOfLength(sandbox, 255, "BOARD");
    std::string board = sandbox.addDrive(boardRelative);
    ASSERT_EQ(board.size(), 255u);
    std::string sourceRelative = relativePathOfLength(sandbox, 255, "app.bin");
    std::string source = sandbox.path(sourceRelative);
    ASSERT_EQ(source.size(), 255u);
    std::string sourceDirectory = source.substr(0, source.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + sourceDirectory + "'").c_str()), 0);
    sandbox.writeFile(source, imageBytes(source));

    ToolRun run = sandbox.run(binary(), {"-I", source, "-O", board});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, announcement(source, board));
    EXPECT_EQ(run.err, "");
    expectLandedOnlyOn(sandbox, 1, 0, source);
}

TEST_P(ToolTest, NeverCopiesToAShortenedMountDirectory)
{
    {
        SCOPED_TRACE("the last match is too long");
        Sandbox sandbox;
        sandbox.addDrive("mnt/BOARD");
        std::string tooLong = sandbox.addDrive(relativePathOfLength(sandbox, 256, "BOARD"));
        ASSERT_EQ(tooLong.size(), 256u);
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_EQ(run.out, "the mount directory matching BOARD is longer than 255 bytes\n");
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(sandbox.landedFiles(0).empty());
        EXPECT_TRUE(sandbox.landedFiles(1).empty());
    }
    {
        SCOPED_TRACE("an earlier match is too long");
        Sandbox sandbox;
        sandbox.addDrive(relativePathOfLength(sandbox, 256, "BOARD"));
        std::string board = sandbox.addDrive("mnt/BOARD");
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, announcement("app.bin", board));
        expectLandedOnlyOn(sandbox, 2, 1, "app.bin");
    }
}

struct CopyOutcome {
    const char* what;
    bool sourceExists;
    std::string scpWrapper;  // shell body of an scp in front of the real one, or empty
    bool scpOnSearchPath;
    int exitCode;
    std::string outAfterAnnouncement;
    std::string err;  // "{complaint}": whatever scp says, as long as it names the source
};

const std::vector<CopyOutcome> kCopyOutcomes = {
    {"missing source file", false, "", true, 255, "copy failed: scp exited with status 1\n", "{complaint}"},
    {"scp not on the search path", true, "", false, 255, "", "scp: No such file or directory\n"},
    {"scp killed", true, "kill -KILL $$", true, 255, "copy failed: scp ended by signal 9\n", ""},
    // Many boards restart as soon as they have the image, and their drive goes away.
    {"drive gone right after the copy", true,
     "\"$REAL_SCP\" \"$@\" || exit $?\nfor target; do :; done\numount \"$target\" && rmdir \"$target\"", true, 0,
     "", ""},
};

TEST_P(ToolTest, ReportsWhatBecameOfTheCopy)
{
    for (const CopyOutcome& row : kCopyOutcomes) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::string board = sandbox.addDrive("mnt/BOARD");
        if (row.sourceExists) {
            sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        }
        if (!row.scpWrapper.empty()) {
            sandbox.wrapScp(row.scpWrapper);
        }
        if (!row.scpOnSearchPath) {
            sandbox.setSearchPath(sandbox.path("work"));
        }
        ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_EQ(run.out, announcement("app.bin", board) + row.outAfterAnnouncement);
        if (row.err == "{complaint}") {
            EXPECT_NE(run.err.find("app.bin"), std::string::npos) << "scp's own complaint: " << run.err;
        } else {
            EXPECT_EQ(run.err, row.err);
        }
        if (row.exitCode != 0) {
            EXPECT_TRUE(sandbox.landedFiles(0).empty());
        }
    }
}

TEST_P(ToolTest, AnnouncesBeforeScpSpeaksAndHandsItLocalOperands)
{
    Sandbox sandbox;
    std::string board = sandbox.addDrive("mnt/BOARD");
    sandbox.writeFile(sandbox.workPath("fw:v2.bin"), imageBytes("fw:v2.bin"));
    sandbox.wrapScp("echo scp speaks; printf '<%s>' \"$@\"; echo; exec \"$REAL_SCP\" \"$@\"");
    ToolRun run = sandbox.run(binary(), {"-I", "fw:v2.bin", "-O", "BOARD"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, announcement("fw:v2.bin", board) + "scp speaks\n<-->" + "<./fw:v2.bin><" + board + ">\n");
    EXPECT_EQ(run.err, "");
    expectLandedOnlyOn(sandbox, 1, 0, "fw:v2.bin");
}

// The drive is a loop-mounted file system whose backing store is full: the copy
// itself succeeds into the page cache, but the image can never reach the device.
TEST_P(ToolTest, FailsWhenTheImageCannotBeWrittenOutToTheDevice)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a loop-mounted drive needs root";
    }
    Sandbox sandbox;
    std::string backing = sandbox.path("backing");
    std::string board = sandbox.path("mnt/BOARD");
    ASSERT_EQ(std::system(("mkdir -p '" + backing + "' '" + board + "'").c_str()), 0);
    sandbox.addSetup("set -e; mount -t tmpfs -o size=1m mirelto-backing '" + backing + "'; truncate -s 16m '" +
                     backing + "/image'; mkfs.ext2 -q -F '" + backing + "/image'; mount -o loop '" + backing +
                     "/image' '" + board + "'");
    std::string image(4 << 20, 'x');
    sandbox.writeFile(sandbox.workPath("app.bin"), image);
    ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(run.out, announcement("app.bin", board));
    // The kernel's wording of the write-back error varies; the failing call does not.
    std::string failedCall = std::string(macos() ? "fsync" : "syncfs") + ": ";
    EXPECT_EQ(run.err.compare(0, failedCall.size(), failedCall), 0) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Builds, ToolTest, testing::ValuesIn(toolBuilds()), BuildName());

} // namespace
