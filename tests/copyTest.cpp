// Runs that reach the mount table: the search, the copy by the real scp onto real
// mounted drives, and every way in which the image can fail to reach the board.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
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
    // Runs the tool as nobody: the work directory becomes readable to it, and it runs
    // a copy of the build, which may lie where only its owner may enter. Returns the
    // copy's path.
    std::string runAsNobody(Sandbox& sandbox) const
    {
        chmod(sandbox.workPath("").c_str(), 0755);
        std::string tool = sandbox.path("mirelto");
        sandbox.writeFile(tool, readFile(binary()));
        chmod(tool.c_str(), 0755);
        sandbox.runAs(65534, 65534);
        return tool;
    }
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

// text with every placeholder ("{D}" and the like) replaced by its place.
std::string expandPlaces(std::string text, const std::vector<std::pair<std::string, std::string>>& places)
{
    for (const auto& place : places) {
        for (std::size_t at = text.find(place.first); at != std::string::npos;
             at = text.find(place.first, at + place.second.size())) {
            text.replace(at, place.first.size(), place.second);
        }
    }
    return text;
}

std::string announcement(const std::string& source, const std::string& mountDirectory)
{
    return "copying " + source + " to " + mountDirectory + "\n";
}

// Checks that exactly source, byte for byte, landed on drive index and on no other,
// under landedName (by default the source's own name).
void expectLandedOnlyOn(const Sandbox& sandbox, std::size_t driveCount, std::size_t index,
                        const std::string& source, const std::string& landedName = "")
{
    std::string name = landedName.empty() ? lastPathComponent(source) : landedName;
    for (std::size_t drive = 0; drive < driveCount; ++drive) {
        if (drive == index) {
            EXPECT_EQ(sandbox.landedFiles(drive), std::vector<std::string>{name}) << "drive " << drive;
            EXPECT_TRUE(sandbox.landedFile(drive, name) == imageBytes(source)) << "drive " << drive;
        } else {
            EXPECT_TRUE(sandbox.landedFiles(drive).empty()) << "drive " << drive;
        }
    }
}

struct AcceptedCopy {
    const char* what;
    std::vector<std::string> drives;     // relative to the sandbox root, mounted in this order
    std::vector<std::string> arguments;  // "{W}" stands for the tool's working directory, "{R}" for the sandbox
    std::string source;                  // the file that must land, as announced
    std::size_t landsOn;
    std::string landsAs = "";            // the copy's name on the drive, if not the source's own
};

const std::vector<std::string> kBoardsAlike = {"media/ana/BOARD", "media/ana/BOARD1", "media/ana/ROBOARD",
                                               "media/ana/FULLBOARD"};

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
    {"a later, shorter -I is used exactly", {"mnt/BOARD"}, {"-I", "longer-app.bin", "-I", "b.bin", "-O", "BOARD"},
     "b.bin", 0},
    // "/XB": the sandbox's own random name may hold "XB", never "/XB".
    {"a later, shorter -O is used exactly", {"mnt/XBOARD", "mnt/BOARD-2"},
     {"-I", "app.bin", "-O", "BOARD-2", "-O", "/XB"}, "app.bin", 0},
    {"option value taken verbatim", {"mnt/BOARD"}, {"-I", "-O", "-O", "BOARD"}, "-O", 0},
    {"absolute source", {"mnt/BOARD"}, {"-I", "{W}/app.bin", "-O", "BOARD"}, "{W}/app.bin", 0},
    {"blank in the source", {"mnt/BOARD"}, {"-I", "my app.bin", "-O", "BOARD"}, "my app.bin", 0},
    // Names that scp would take for a host or an option stay local files.
    {"source like host:path", {"mnt/BOARD"}, {"-I", "fw:v2.bin", "-O", "BOARD"}, "fw:v2.bin", 0},
    {"source like an option", {"mnt/BOARD"}, {"-I", "-p", "-O", "BOARD"}, "-p", 0},
    {"source like an option with a value", {"mnt/BOARD"}, {"-I", "-oProxyCommand=touch PWNED", "-O", "BOARD"},
     "-oProxyCommand=touch PWNED", 0},
    // Two boards with one label: the second is mounted under a name that extends the
    // first's. A trailing slash, as path completion types it, names a directory whole.
    {"two labels alike, the later one without a slash", {"media/ana/MIRELTO-BOARD", "media/ana/MIRELTO-BOARD1"},
     {"-I", "app.bin", "-O", "MIRELTO-BOARD"}, "app.bin", 1},
    {"two labels alike, the first one by its name and a slash", {"media/ana/MIRELTO-BOARD", "media/ana/MIRELTO-BOARD1"},
     {"-I", "app.bin", "-O", "MIRELTO-BOARD/"}, "app.bin", 0},
    {"two labels alike, the first one by its whole directory and a slash",
     {"media/ana/MIRELTO-BOARD", "media/ana/MIRELTO-BOARD1"}, {"-I", "app.bin", "-O", "{R}/media/ana/MIRELTO-BOARD/"},
     "app.bin", 0},
    // The whole directory, as typed or pasted, is that drive, though BOARD1 contains it.
    {"two labels alike, the first one by its whole directory", {"media/ana/MIRELTO-BOARD", "media/ana/MIRELTO-BOARD1"},
     {"-I", "app.bin", "-O", "{R}/media/ana/MIRELTO-BOARD"}, "app.bin", 0},
    {"two labels alike as macOS names them", {"Volumes/MIRELTO-BOARD", "Volumes/MIRELTO-BOARD 1"},
     {"-I", "app.bin", "-O", "MIRELTO-BOARD/"}, "app.bin", 0},
    // A trailing slash makes the fragment whole directory names: BOARD/ is neither
    // FULLBOARD, ROBOARD nor BOARD1, though FULLBOARD is listed last.
    {"whole names: the name and a slash", kBoardsAlike, {"-I", "app.bin", "-O", "BOARD/"}, "app.bin", 0},
    {"whole names: a parent, the name and a slash", kBoardsAlike, {"-I", "app.bin", "-O", "ana/BOARD/"}, "app.bin", 0},
    {"whole names: the whole directory and a slash", kBoardsAlike, {"-I", "app.bin", "-O", "{R}/media/ana/BOARD/"},
     "app.bin", 0},
    {"whole names: without the slash, the last match", kBoardsAlike, {"-I", "app.bin", "-O", "BOARD"}, "app.bin", 3},
    {"a slash inside the fragment still matches as before", {"media/ana/MIRELTO-BOARD", "media/ana/MIRELTO-BOARD1"},
     {"-I", "app.bin", "-O", "ana/MIRELTO"}, "app.bin", 1},
    // --name names the copy on the drive; the source keeps its own name.
    {"--name", {"mnt/BOARD"}, {"-I", "{W}/app.bin", "-O", "BOARD", "--name", "fw.bin"}, "{W}/app.bin", 0, "fw.bin"},
    {"--name=NAME, the last one wins", {"mnt/BOARD"}, {"--name=a.bin", "-I", "app.bin", "-O", "BOARD", "--name=fw.bin"},
     "app.bin", 0, "fw.bin"},
    {"--name like host:path", {"mnt/BOARD"}, {"-I", "app.bin", "-O", "BOARD", "--name", "fw:v2.bin"}, "app.bin", 0,
     "fw:v2.bin"},
    {"--name like an option", {"mnt/BOARD"}, {"-I", "app.bin", "-O", "BOARD", "--name", "-oProxyCommand=touch PWNED"},
     "app.bin", 0, "-oProxyCommand=touch PWNED"},
    {"--name with a blank, onto a directory with a colon", {"mnt/fw:BOARD"},
     {"-I", "app.bin", "-O", "BOARD", "--name", "my app.bin"}, "app.bin", 0, "my app.bin"},
};

std::string expandWorkDirectory(std::string text, const Sandbox& sandbox)
{
    for (const auto& place : {std::make_pair("{W}", sandbox.path("work")), std::make_pair("{R}", sandbox.path(""))}) {
        std::size_t at = text.find(place.first);
        if (at != std::string::npos) {
            text.replace(at, 3, place.second.substr(0, place.second.find_last_not_of('/') + 1));
        }
    }
    return text;
}

TEST_P(ToolTest, CopiesOntoTheLastMatchingDrive)
{
    long long fastest = -1;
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
        // No wait of the run outlasts its deadline: a look at the drive gets 10 seconds.
        sandbox.endWithin(15000);
        ToolRun run = sandbox.run(binary(), arguments);
        ASSERT_NE(run.exitCode, -2) << "the run outlasted the deadline of its looks at the drive (10 s): " << run.out
                                    << run.err;
        // The end of scp wakes the tool at once, and once every process of the copy
        // has ended, none of them is waited for.
        ASSERT_LT(run.milliseconds, 1500) << "the copy did not end soon after scp: its processes' bound was sat out";
        fastest = fastest < 0 || run.milliseconds < fastest ? run.milliseconds : fastest;
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, announcement(source, mountDirectories[row.landsOn]));
        EXPECT_EQ(run.err, "");
        expectLandedOnlyOn(sandbox, row.drives.size(), row.landsOn, row.source, row.landsAs);
        EXPECT_EQ(readFile(sandbox.workPath("PWNED")), "");
    }
    // The drive's worker ends as soon as the tool lets go of it: no run waits for it
    // (half a second, then a kill) at its end. The fastest of these runs shows such
    // a wait whatever the load.
    EXPECT_LT(fastest, 450) << "every run waited at its end: the drive's worker did not end when the tool let go of it";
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

// Two drives mounted at one directory: the path leads onto the one on top, which
// the table lists last, and that is where the copy must land.
TEST_P(ToolTest, CopiesOntoTheTopOfTwoDrivesAtOneDirectory)
{
    // Where statx cannot tell, the Linux tool finds the drive in the table of mount
    // IDs: there too the last mount listed at the directory is the one on top, and a
    // blank in the directory is written as an escape.
    for (bool statxAvailable : {true, false}) {
    if (!statxAvailable && macos()) {
        continue;
    }
    SCOPED_TRACE(statxAvailable ? "with statx" : "without statx");
    Sandbox sandbox;
    if (!statxAvailable) {
        sandbox.preloadTestHooks();
        sandbox.setEnvironment("MIRELTO_TEST_STATX_ENOSYS", "1");
    }
    std::string board = sandbox.path("mnt/MY BOARD");
    ASSERT_EQ(std::system(("mkdir -p '" + board + "'").c_str()), 0);
    sandbox.addSetup("mount -t tmpfs lower-drive '" + board + "' && touch '" + board + "/lower' && mount -t tmpfs " +
                     "upper-drive '" + board + "'");
    sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
    std::string upper = sandbox.path("upper");
    std::string lower = sandbox.path("lower");
    sandbox.whileToolRuns(nullptr, [&] {
        std::string command = "ls '" + board + "' >'" + upper + "'; umount '" + board + "'; ls '" + board + "' >'" +
                              lower + "'";
        int ignored = std::system(command.c_str());
        (void)ignored;
    });
    ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, announcement("app.bin", board));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(upper), "app.bin\n");
    EXPECT_EQ(readFile(lower), "lower\n");
    }
}

// procfs mounted with subset=pid (services with ProcSubset=pid) has no /proc/mounts:
// the process's own table is still there.
TEST_P(ToolTest, FindsTheBoardWhereProcHoldsOnlyProcesses)
{
    Sandbox sandbox;
    std::string board = sandbox.addDrive("mnt/BOARD");
    sandbox.addSetup("mount -t proc -o subset=pid mirelto-proc /proc && [ ! -e /proc/mounts ]");
    sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
    ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, announcement("app.bin", board));
    EXPECT_EQ(run.err, "");
    expectLandedOnlyOn(sandbox, 1, 0, "app.bin");
}

// The C library's plain reader takes 4 KiB of a table line and cuts the rest. A
// long source name (FUSE, mergerfs, network shares) would push the mount directory
// past that point; the tool must still see it whole.
struct LongTableLine {
    const char* what;
    std::vector<std::string> drives;  // the last one has the long source name
    std::string cutAfter;             // where a 4 KiB cut would fall in its mount directory
    std::string pattern;
    // The long source: x's up to the cut; blanks (each written as a four-byte
    // escape) up to the cut; or an "x" and 4,000 blanks, which push the mount
    // directory far past the cut.
    enum class Source { xs, blanks, xAndManyBlanks } source;
};

const std::vector<LongTableLine> kLongTableLines = {
    {"a cut that names no directory", {"media/ana/MIRELTO-BOARD-WITH-A-LONGER-NAME-0123456789"},
     "media/ana/MIRELTO-BOARD-WITH-A-LONGER-NAME-", "MIRELTO-BOARD", LongTableLine::Source::xs},
    {"a cut that names another drive", {"media/ana/MIRELTO-BOARD", "media/ana/MIRELTO-BOARD-WITH-A-LONGER-NAME"},
     "media/ana/MIRELTO-BOARD", "MIRELTO-BOARD", LongTableLine::Source::xs},
    {"a source name of blanks", {"media/ana/MIRELTO-BOARD-WITH-A-LONGER-NAME-0123456789"},
     "media/ana/MIRELTO-BOARD-WITH-A-LONGER-NAME-", "MIRELTO-BOARD", LongTableLine::Source::blanks},
    {"a source name of an x and 4,000 blanks", {"media/ana/MIRELTO-BOARD-WITH-A-LONGER-NAME-0123456789"},
     "media/ana/MIRELTO-BOARD-WITH-A-LONGER-NAME-", "MIRELTO-BOARD", LongTableLine::Source::xAndManyBlanks},
};

TEST_P(ToolTest, SeesWholeMountDirectoriesOnLongTableLines)
{
    for (const LongTableLine& row : kLongTableLines) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::vector<std::string> mountDirectories;
        for (std::size_t index = 0; index + 1 < row.drives.size(); ++index) {
            mountDirectories.push_back(sandbox.addDrive(row.drives[index]));
        }
        // "SOURCE MOUNT-DIRECTORY": 4095 bytes of it end just where the cut falls.
        std::size_t sourceLength = 4095 - 1 - sandbox.path(row.cutAfter).size();
        ASSERT_GT(sourceLength, 4000u);
        std::string source = std::string(sourceLength, 'x');
        if (row.source == LongTableLine::Source::blanks) {
            source = std::string(sourceLength % 4, 'x') + std::string(sourceLength / 4, ' ');
        } else if (row.source == LongTableLine::Source::xAndManyBlanks) {
            source = "x" + std::string(4000, ' ');
        }
        mountDirectories.push_back(sandbox.addDrive(row.drives.back(), source));
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", row.pattern});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, announcement("app.bin", mountDirectories.back()));
        EXPECT_EQ(run.err, "");
        expectLandedOnlyOn(sandbox, row.drives.size(), row.drives.size() - 1, "app.bin");
        std::string cut = sandbox.path(row.cutAfter);
        if (std::find(mountDirectories.begin(), mountDirectories.end(), cut) == mountDirectories.end()) {
            EXPECT_NE(access(cut.c_str(), F_OK), 0) << "a file of the cut name appeared beside the drive";
        }
    }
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
    {"a fragment that runs one byte past the directory", "mirelto-drive", "BOARDS"},
    {"a slash after part of a name", "mirelto-drive", "OARD/"},
    {"a slash after the name, with more before it", "mirelto-drive", "XBOARD/"},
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
    if (macos()) {
        return;
    }
    // Only a missing /proc/mounts (procfs with subset=pid) leads to the process's own
    // table: one that may not be read is a failure, however readable the other is.
    Sandbox refused;
    refused.addDrive("mnt/BOARD");
    refused.writeFile(refused.workPath("app.bin"), imageBytes("app.bin"));
    refused.preloadTestHooks();
    refused.setEnvironment("MIRELTO_TEST_PROC_MOUNTS_EACCES", "1");
    ToolRun unreadable = refused.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
    EXPECT_EQ(unreadable.exitCode, 1);
    EXPECT_EQ(unreadable.out, "");
    EXPECT_EQ(unreadable.err, "setmntent: Permission denied\n");
    EXPECT_TRUE(refused.landedFiles(0).empty());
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

    // And a name of 255 bytes for the copy in that directory (each run mounts its
    // drives anew).
    std::string name(255, 'n');
    run = sandbox.run(binary(), {"-I", source, "-O", board, "--name", name});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, announcement(source, board));
    EXPECT_EQ(run.err, "");
    expectLandedOnlyOn(sandbox, 1, 0, source, name);
}

struct OverlongMatch {
    const char* what;
    std::vector<bool> tooLong;  // the drives in table order, all of them matching; 256 bytes or short
    int exitCode;
    std::string out;  // "{A}" stands for the announcement of the copy onto the last short drive, "{S}" for it
    std::vector<std::string> mode = {};  // --all or --list, after the rest
};

// One rule for every mode: a match that is too long is never silently left out.
const std::vector<OverlongMatch> kOverlongMatches = {
    {"the only match is too long", {true}, 255, "the mount directory matching BOARD is longer than 255 bytes\n"},
    {"the last match is too long", {false, true}, 255,
     "the mount directory matching BOARD is longer than 255 bytes\n"},
    {"an earlier match is too long", {true, false}, 0, "{A}"},
    {"--all: an earlier match is too long", {true, false}, 255,
     "a mount directory matching BOARD is longer than 255 bytes: nothing was copied\n", {"--all"}},
    {"--list: the only match is too long", {true}, 255,
     "a mount directory matching BOARD is longer than 255 bytes: left out of the list\n", {"--list"}},
    {"--list: an earlier match is too long", {true, false}, 255,
     "{S}\t-\t-\t-\na mount directory matching BOARD is longer than 255 bytes: left out of the list\n", {"--list"}},
};

TEST_P(ToolTest, NeverCopiesToAShortenedMountDirectory)
{
    for (const OverlongMatch& row : kOverlongMatches) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::string shortBoard;
        std::size_t shortIndex = 0;
        for (std::size_t index = 0; index < row.tooLong.size(); ++index) {
            if (row.tooLong[index]) {
                ASSERT_EQ(sandbox.addDrive(relativePathOfLength(sandbox, 256, "BOARD")).size(), 256u);
            } else {
                shortBoard = sandbox.addDrive("mnt/BOARD");
                shortIndex = index;
            }
        }
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        std::vector<std::string> arguments = {"-I", "app.bin", "-O", "BOARD"};
        arguments.insert(arguments.end(), row.mode.begin(), row.mode.end());
        ToolRun run = sandbox.run(binary(), arguments);
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_EQ(run.out, row.out == "{A}" ? announcement("app.bin", shortBoard)
                                            : expandPlaces(row.out, {{"{S}", shortBoard}}));
        EXPECT_EQ(run.err, "");
        if (row.exitCode == 0) {
            expectLandedOnlyOn(sandbox, row.tooLong.size(), shortIndex, "app.bin");
        } else {
            for (std::size_t index = 0; index < row.tooLong.size(); ++index) {
                EXPECT_TRUE(sandbox.landedFiles(index).empty()) << "drive " << index;
            }
        }
    }
}

struct CopyOutcome {
    const char* what;
    bool sourceExists;
    std::string scpWrapper;  // shell body of an scp in front of the real one, or empty
    bool scpOnSearchPath;
    int exitCode;
    std::string outAfterAnnouncement;  // "{D}" stands for the board's mount directory
    std::string err;                   // "{complaint:TEXT}": whatever scp says, as long as it names TEXT
    // The board was unmounted before scp copied; what is read from its mount
    // directory afterwards is not the board's.
    bool unmountedBeforeCopy;
    bool nothingLeftAtMountDirectory;
    // Shell commands run as soon as the tool has read the mount table, or empty;
    // "{D}" stands for the board's mount directory, "{P}" for its parent.
    std::string afterListing;
    // The macOS tool cannot tell a volume that went before a failed copy from a
    // board that restarted on the image before scp had finished: 0 and that line.
    bool macosTakesForRestart = false;
    std::string testHook = "";  // a switch of the test hooks (or of the macOS stand-in) to set, or empty
    std::string copyName = "";  // given with --name, or empty
    // Standard output and error on one terminal (script(1)): outAfterAnnouncement is
    // what a person sees there, in its order.
    bool atTerminal = false;
};

const std::string kRestartLine = "scp failed, and the board's volume went away after the copy: taken as the board "
                                 "restarting on its new image\n";

// Shell lines for a wrapper scp: the last operand is the copy's path on the board;
// target is its directory, with a slash after it.
const std::string kTarget = "for target; do :; done\ntarget=${target%/*}/\n";
const std::string kCopy = "\"$REAL_SCP\" \"$@\" || exit $?\n";

const std::vector<CopyOutcome> kCopyOutcomes = {
    // What is missing is said in the tool's own words, before scp starts.
    {"missing source file", false, "", true, 255, "app.bin: No such file or directory: nothing was copied\n", "", false,
     false, ""},
    {"scp not on the search path", true, "", false, 255,
     "scp was not found on the search path; on Debian it comes with openssh-client\n", "", false, false, ""},
    {"scp killed", true, "kill -KILL $$", true, 255, "copy failed: scp ended by signal 9\n", "", false, false, ""},
    // Drives that go away before the copy: desktop automounters remove the mount
    // directory with the drive; fixed mount points (fstab, board farms) stay.
    {"drive and its directory gone before the copy", true,
     kTarget + "umount -l \"$target\" && rmdir \"$target\" || exit 99\nexec \"$REAL_SCP\" \"$@\"", true, 255,
     "copy failed: scp exited with status 1\n", "{complaint:BOARD}", true, true, "", true},
    // Without a source nothing is copied at all.
    {"no source, and the drive and its directory gone before the copy", false,
     kTarget + "umount -l \"$target\" && rmdir \"$target\" || exit 99\nexec \"$REAL_SCP\" \"$@\"", true, 255,
     "app.bin: No such file or directory: nothing was copied\n", "", false, false, ""},
    {"drive gone before the copy, its directory left", true,
     kTarget + "umount -l \"$target\" || exit 99\nexec \"$REAL_SCP\" \"$@\"", true, 255,
     "the drive at {D} went away before the copy\n", "", true, false, ""},
    // Many boards restart as soon as they have the image, and their drive goes away.
    {"drive and its directory gone right after the copy", true,
     kCopy + kTarget + "umount -l \"$target\" && rmdir \"$target\"", true, 0, "", "", false, false, ""},
    {"drive gone right after the copy, its directory left", true, kCopy + kTarget + "umount -l \"$target\"", true, 0,
     "", "", false, false, ""},
    {"mount directory replaced by a file after the copy", true,
     kCopy + kTarget + "umount -l \"$target\" && rmdir \"$target\" && touch \"${target%/}\"", true, 255, "",
     "open: Not a directory\n", false, false, ""},
    // The tool holds the drive that it found, so that the mount can neither go nor be
    // reused unseen: a drive unmounted and mounted again keeps its device number, and
    // anonymous device numbers (tmpfs, FUSE) are reused at once.
    {"the same drive unmounted and mounted again around the copy", true,
     kTarget + "spare=\"${target%/}.spare\"; mkdir \"$spare\" && mount --bind \"$target\" \"$spare\" && "
     "umount -l \"$target\" || exit 99\n\"$REAL_SCP\" \"$@\" || exit $?\nmount --bind \"$spare\" \"$target\"",
     true, 255, "the drive at {D} went away before the copy\n", "", false, false, ""},
    {"another drive mounted at the board's directory before the copy", true,
     kTarget + "umount -l \"$target\" && mount -t tmpfs other-drive \"$target\" || exit 99\nexec \"$REAL_SCP\" \"$@\"",
     true, 255, "the drive at {D} went away before the copy\n", "", true, false, ""},
    {"a drive mounted over a parent, with a directory of the board's name", true,
     kTarget + "mount -t tmpfs other-drive \"$(dirname \"$target\")\" && mkdir \"$target\" || exit 99\n"
     "exec \"$REAL_SCP\" \"$@\"",
     true, 255, "the drive at {D} went away before the copy\n", "", true, false, ""},
    // Between the lookup and the copy.
    {"the directory hidden by a drive mounted over its parent", true, "", true, 255,
     "the drive at {D} went away before the copy\n", "", false, false, "mount -t tmpfs other-drive '{P}'"},
    {"a drive mounted over its parent, with a directory of the board's name", true, "", true, 255,
     "the drive at {D} went away before the copy\n", "", false, false,
     "mount -t tmpfs other-drive '{P}' && mkdir '{D}'"},
    // A link put in place of the mount directory would lead the copy onto another drive.
    {"a link to another drive in place of the directory", true, "", true, 255,
     "the drive at {D} went away before the copy\n", "", false, false,
     "mkdir -p '{P}/../OTHER' && mount -t tmpfs other-drive '{P}/../OTHER' && mount -t tmpfs cover '{P}' && "
     "ln -s '{P}/../OTHER' '{D}'"},
    // A link put in place of a parent directory leads the path onto another drive
    // of the same name, which the kernel's tables list under another path.
    {"a link to another drive's parent in place of the board's parent", true, "", true, 255,
     "the drive at {D} went away before the copy\n", "", false, false,
     "mkdir -p '{P}/../ELSE/BOARD' && mount -t tmpfs other-drive '{P}/../ELSE/BOARD' && mv '{P}' '{P}.old' && "
     "ln -s ELSE '{P}'"},
    // A file mounted over the copy is not the file that scp wrote.
    {"a file mounted over the copy", true,
     kCopy + kTarget + "touch \"${target%/}.cover\" && mount --bind \"${target%/}.cover\" \"${target}app.bin\"", true,
     255, "the drive at {D} went away before the copy\n", "", true, false, ""},
    // After a failed scp, a device that answers keeps the failure; one that cannot be
    // asked is taken to answer.
    {"scp fails after the whole copy", true, kCopy + "exit 1", true, 255, "copy failed: scp exited with status 1\n", "",
     false, false, ""},
    {"scp fails after the whole copy, on a drive that cannot be read past its cache", true, kCopy + "exit 1", true, 255,
     "copy failed: scp exited with status 1\n", "", false, false, "", false, "MIRELTO_TEST_NO_DIRECT_READ"},
    {"scp fails after the whole copy, and the direct read is refused", true, kCopy + "exit 1", true, 255,
     "copy failed: scp exited with status 1\n", "", false, false, "", false, "MIRELTO_TEST_DIRECT_READ_EINVAL"},
    // The drive's worker (a fork of the tool: its child of the same name) killed from
    // outside between two of its tasks, as by the OOM killer: a new one takes the next.
    {"the drive's worker killed between two tasks", true,
     "for child in $(cat /proc/$PPID/task/$PPID/children); do\n"
     "  [ \"$(cat /proc/$child/comm)\" != \"$(cat /proc/$PPID/comm)\" ] || kill -KILL $child\n"
     "done\nexec \"$REAL_SCP\" \"$@\"",
     true, 0, "", "", false, false, ""},
    {"a copy that cannot be opened for the check", true,
     kCopy + kTarget + "rm \"$target/app.bin\" && ln -s app.bin \"$target/app.bin\"", true, 255, "",
     "open: Too many levels of symbolic links\n", false, false, ""},
    // What the check said comes before what the tool says of it.
    {"a copy that cannot be opened for the check after a failed scp, at a terminal", true,
     kCopy + kTarget + "rm \"$target/app.bin\" && ln -s app.bin \"$target/app.bin\"\nexit 1", true, 255,
     "open: Too many levels of symbolic links\ncopy failed: scp exited with status 1\n", "", false, false, "", false, "",
     "", true},
    // A volume that goes between the open of the copy and the look at its volume
    // (on macOS; the Linux tool looks through the held drive) takes the copy with
    // it: the board restarting on its image, not a failed check.
    {"the volume gone between the open of the copy and the look at its volume", true, "", true, 0, "", "", false, false,
     "", false, "MIRELTO_STANDIN_FSTATFS_UNMOUNTS"},
    // The checks, and the removal, look at the copy under the name that --name gives.
    {"a copy named by --name that cannot be opened for the check", true,
     kCopy + kTarget + "rm \"$target/fw.bin\" && ln -s fw.bin \"$target/fw.bin\"", true, 255, "",
     "open: Too many levels of symbolic links\n", false, false, "", false, "", "fw.bin"},
};

std::string expandMountDirectory(std::string text, const std::string& mountDirectory)
{
    std::size_t at = text.find("{D}");
    if (at != std::string::npos) {
        text.replace(at, 3, mountDirectory);
    }
    return text;
}

// The Linux tool also runs where statx cannot be had (kernels before 5.8, seccomp
// profiles without it): it then knows the drive from the table of mount IDs.
TEST_P(ToolTest, ReportsWhatBecameOfTheCopy)
{
    const std::string complaint = "{complaint:";
    // The Linux tool also runs where openat2 cannot be had (kernels before 5.6).
    std::vector<std::string> missingCalls = {""};
    if (!macos()) {
        missingCalls.push_back("statx");
        missingCalls.push_back("openat2");
    }
    for (const std::string& missingCall : missingCalls)
    for (const CopyOutcome& row : kCopyOutcomes) {
        // The hooks would be taken by the terminal's programs before the tool.
        if (row.atTerminal && !missingCall.empty()) {
            continue;
        }
        SCOPED_TRACE(std::string(row.what) + (missingCall.empty() ? "" : ", without " + missingCall));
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
        if (!missingCall.empty()) {
            sandbox.preloadTestHooks();
            sandbox.setEnvironment(missingCall == "statx" ? "MIRELTO_TEST_STATX_ENOSYS" : "MIRELTO_TEST_OPENAT2_ENOSYS", "1");
        }
        if (!row.testHook.empty()) {
            sandbox.preloadTestHooks();
            sandbox.setEnvironment(row.testHook, "1");
        }
        if (!row.afterListing.empty()) {
            std::string commands = expandMountDirectory(row.afterListing, board);
            for (std::size_t at; (at = commands.find("{P}")) != std::string::npos;) {
                commands.replace(at, 3, sandbox.path("mnt"));
            }
            sandbox.preloadTestHooks();
            sandbox.setEnvironment("MIRELTO_TEST_AFTER_LISTING", commands);
            // The macOS stand-in reads the table twice for one listing: to count, then to fill.
            if (macos()) {
                sandbox.setEnvironment("MIRELTO_TEST_AFTER_LISTING_NTH", "2");
            }
        }
        std::vector<std::string> arguments = {"-I", "app.bin", "-O", "BOARD"};
        if (!row.copyName.empty()) {
            arguments.insert(arguments.end(), {"--name", row.copyName});
        }
        // Each ends within a fraction of a second: a run that sits out a bound of its
        // own (the copy's processes', a look's at the drive) ends the table.
        sandbox.endWithin(15000);
        ToolRun run;
        if (row.atTerminal) {
            std::string command = std::string("'") + binary() + "'";
            for (const std::string& argument : arguments) {
                command += " '" + argument + "'";
            }
            run = sandbox.run("/usr/bin/script", {"-qefc", command, "/dev/null"});
            run.out.erase(std::remove(run.out.begin(), run.out.end(), '\r'), run.out.end());
        } else {
            run = sandbox.run(binary(), arguments);
        }
        ASSERT_NE(run.exitCode, -2) << "the run outlasted the deadline of its looks at the drive (10 s): " << run.out
                                    << run.err;
        ASSERT_LT(run.milliseconds, 1500) << "the run sat out a bound of its own: " << run.out << run.err;
        bool takenForRestart = macos() && row.macosTakesForRestart;
        EXPECT_EQ(run.exitCode, takenForRestart ? 0 : row.exitCode);
        EXPECT_EQ(run.out, announcement("app.bin", board) +
                               (takenForRestart ? kRestartLine : expandMountDirectory(row.outAfterAnnouncement, board)));
        if (row.err.compare(0, complaint.size(), complaint) == 0) {
            std::string named = row.err.substr(complaint.size(), row.err.size() - complaint.size() - 1);
            EXPECT_NE(run.err.find(named), std::string::npos) << "scp's own complaint: " << run.err;
        } else {
            EXPECT_EQ(run.err, row.err);
        }
        if (row.exitCode != 0 && !row.unmountedBeforeCopy) {
            EXPECT_TRUE(sandbox.landedFiles(0).empty());
        }
        if (row.nothingLeftAtMountDirectory) {
            EXPECT_NE(access(board.c_str(), F_OK), 0) << "scp made a file named like the drive";
        }
    }
}

struct ScpOperands {
    const char* what;
    std::string source;         // relative to the tool's working directory
    std::string sourceOperand;  // what scp is handed for it
};

const std::string kLongNameLikeAnOption = "-" + std::string(254, 'n');

const std::vector<ScpOperands> kScpOperands = {
    {"a colon before any slash", "fw:v2.bin", "./fw:v2.bin"},
    {"a colon before a slash", "fw:dir/app.bin", "./fw:dir/app.bin"},
    {"a colon after a slash is local as it stands", "dir/fw:v2.bin", "dir/fw:v2.bin"},
    {"255 bytes that need ./ in front", kLongNameLikeAnOption, "./" + kLongNameLikeAnOption},
};

TEST_P(ToolTest, AnnouncesBeforeScpSpeaksAndHandsItLocalOperands)
{
    for (const ScpOperands& row : kScpOperands) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::string board = sandbox.addDrive("mnt/BOARD");
        std::string source = sandbox.workPath(row.source);
        ASSERT_EQ(std::system(("mkdir -p '" + source.substr(0, source.rfind('/')) + "'").c_str()), 0);
        sandbox.writeFile(source, imageBytes(row.source));
        // What scp holds beside its standard streams: the pipes among them.
        std::string pipes = sandbox.path("pipes");
        sandbox.wrapScp("for fd in /proc/$$/fd/*; do [ \"${fd##*/}\" -le 2 ] || readlink \"$fd\"; done | grep '^pipe:' >'" +
                        pipes + "'\necho scp speaks; printf '<%s>' \"$@\"; echo; exec \"$REAL_SCP\" \"$@\"");
        ToolRun run = sandbox.run(binary(), {"-I", row.source, "-O", "BOARD"});
        // The one pipe that every process of the copy holds, so that the tool sees
        // when the last has ended; none of the tool's own (its drive's worker's).
        std::string held = readFile(pipes);
        EXPECT_EQ(std::count(held.begin(), held.end(), '\n'), 1) << "scp inherited pipes of the tool's own: " << held;
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, announcement(row.source, board) + "scp speaks\n<-->" + "<" + row.sourceOperand + "><" +
                               board + "/" + lastPathComponent(row.source) + ">\n");
        EXPECT_EQ(run.err, "");
        expectLandedOnlyOn(sandbox, 1, 0, row.source);
    }
}

// Opens a FIFO for writing once the copy has begun to read it; -1 if it never does.
int openFeed(const std::string& fifo)
{
    int feed = -1;
    for (int attempt = 0; attempt < 1000 && feed < 0; ++attempt) {
        feed = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (feed < 0) {
            usleep(10000);
        }
    }
    if (feed >= 0) {
        fcntl(feed, F_SETFL, 0);
    }
    return feed;
}

bool feedPart(int feed)
{
    std::string part(4096, 'x');
    return feed >= 0 && write(feed, part.data(), part.size()) == static_cast<ssize_t>(part.size());
}

// The process id of a child of process, or 0.
// The first child of process that runs another program: scp of the tool (not the
// tool's worker for the drive, a fork of its own), cp of scp.
pid_t childOf(pid_t process)
{
    std::istringstream children(readFile("/proc/" + std::to_string(process) + "/task/" + std::to_string(process) +
                                         "/children"));
    std::string program = readFile("/proc/" + std::to_string(process) + "/comm");
    for (pid_t child = 0; children >> child;) {
        if (readFile("/proc/" + std::to_string(child) + "/comm") != program) {
            return child;
        }
    }
    return 0;
}

// While a test waits in the namespace's first process for the tool, the orphans
// of the copy that it has inherited are reaped as they end, as init does; not the
// tool, which the sandbox waits for itself.
void reapOrphansBut(pid_t tool)
{
    siginfo_t ended = {};
    while (waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0 && ended.si_pid != tool) {
        waitpid(ended.si_pid, nullptr, 0);
        ended = {};
    }
}

// A child of process that is stopped (state T), or 0.
pid_t stoppedChildOf(pid_t process)
{
    std::istringstream children(readFile("/proc/" + std::to_string(process) + "/task/" + std::to_string(process) +
                                         "/children"));
    for (pid_t child = 0; children >> child;) {
        std::string stat = readFile("/proc/" + std::to_string(child) + "/stat");
        std::size_t state = stat.rfind(')');
        if (state != std::string::npos && state + 2 < stat.size() && stat[state + 2] == 'T') {
            return child;
        }
    }
    return 0;
}

bool stillRunning(pid_t process)
{
    reapOrphansBut(process);
    std::string stat = readFile("/proc/" + std::to_string(process) + "/stat");
    std::size_t state = stat.rfind(')');
    return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
}

enum class Wrapper { none, passingNothing, ignoringStops, waitingForScp };

struct StoppedRun {
    int stopSignal;
    // A script named scp in front of the real one, which passes nothing on, or which
    // also ignores the stop signals (and so do scp and cp, which inherit that).
    Wrapper wrapper;
    bool ignored;  // the caller started the tool with the signal ignored (nohup)
};

const std::vector<StoppedRun> kStoppedRuns = {
    {SIGTERM, Wrapper::none, false},           {SIGINT, Wrapper::none, false},
    {SIGHUP, Wrapper::none, false},            {SIGTERM, Wrapper::passingNothing, false},
    {SIGINT, Wrapper::passingNothing, false},  {SIGHUP, Wrapper::passingNothing, false},
    {SIGTERM, Wrapper::ignoringStops, false},  {SIGTERM, Wrapper::none, true},
    {SIGHUP, Wrapper::none, true},             {SIGALRM, Wrapper::none, false},
    {SIGALRM, Wrapper::passingNothing, false}, {SIGTERM, Wrapper::waitingForScp, false},
};

// A run stopped while scp copies (a CI timeout, a supervisor, Ctrl-C) must leave
// nothing writing to the board: the source is a FIFO that the test feeds slowly,
// and once the tool has ended nobody may be reading it any more. A signal that the
// caller ignores stays ignored, and the copy goes on.
TEST_P(ToolTest, StopsTheCopyWhenItIsStopped)
{
    for (const StoppedRun& row : kStoppedRuns) {
        SCOPED_TRACE(std::string(strsignal(row.stopSignal)) +
                     (row.wrapper == Wrapper::passingNothing ? ", wrapper scp"
                      : row.wrapper == Wrapper::ignoringStops ? ", wrapper scp ignoring stop signals"
                      : row.wrapper == Wrapper::waitingForScp ? ", wrapper scp waiting for scp" : "") +
                     (row.ignored ? ", ignored" : ""));
        Sandbox sandbox;
        std::string board = sandbox.addDrive("mnt/BOARD");
        std::string source = sandbox.workPath("app.bin");
        ASSERT_EQ(mkfifo(source.c_str(), 0644), 0);
        if (row.wrapper == Wrapper::passingNothing) {
            sandbox.wrapScp("\"$REAL_SCP\" \"$@\"");
        } else if (row.wrapper == Wrapper::ignoringStops) {
            sandbox.wrapScp("trap '' TERM INT HUP\n\"$REAL_SCP\" \"$@\"");
        } else if (row.wrapper == Wrapper::waitingForScp) {
            // It catches the signal itself and waits for scp, which must get it too.
            sandbox.wrapScp("trap : TERM INT HUP\n\"$REAL_SCP\" \"$@\" & scp=$!\nwait $scp; wait $scp\necho \"scp ended $?\" >'" +
                            sandbox.path("scp-ended") + "'");
        }
        if (row.ignored) {
            sandbox.ignoreSignal(row.stopSignal);
        }
        std::string finding = sandbox.path("finding");
        int feed = -1;
        sandbox.whileToolRuns(
            [&](pid_t tool) {
                feed = openFeed(source);
                if (!feedPart(feed)) {
                    sandbox.writeFile(finding, "could not feed the source");
                }
                kill(tool, row.stopSignal);
                // A copy that ignores the stop is killed 3 seconds after the first
                // one, however many come after it: here one every half second.
                if (row.wrapper == Wrapper::ignoringStops) {
                    for (int sent = 1; sent < 16 && stillRunning(tool); ++sent) {
                        usleep(500000);
                        kill(tool, row.stopSignal);
                    }
                    sandbox.writeFile(sandbox.path("repeated"),
                                      stillRunning(tool) ? "still running after 8 seconds of stops" : "ended");
                }
                if (row.ignored) {
                    usleep(50000);
                    feedPart(feed);
                    close(feed);
                    feed = -1;
                }
            },
            [&] {
                signal(SIGPIPE, SIG_IGN);
                bool stillRead = feed >= 0 && write(feed, "x", 1) == 1;
                sandbox.writeFile(finding, stillRead ? "the source is still being read" : "no reader");
            });
        // A stop that is never answered would hold the run for as long as the source is fed.
        sandbox.endWithin(20000);
        ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
        EXPECT_EQ(run.exitCode, row.ignored ? 0 : 128 + row.stopSignal) << run.err;
        EXPECT_LT(run.milliseconds, row.wrapper == Wrapper::ignoringStops ? 9000 : 4000)
            << "the stopped copy was not ended within its grace";
        EXPECT_EQ(run.out, announcement("app.bin", board));
        EXPECT_EQ(readFile(finding), "no reader");
        if (row.wrapper == Wrapper::waitingForScp) {
            // scp ends cp and exits 1; a stop that comes before scp has set that up
            // (only once cp has been started, which may already read) ends scp by itself.
            std::string scpEnded = readFile(sandbox.path("scp-ended"));
            EXPECT_TRUE(scpEnded == "scp ended 1\n" || scpEnded == "scp ended 143\n")
                << "the signal reached the wrapper alone: " << scpEnded;
        }
        if (row.wrapper == Wrapper::ignoringStops) {
            EXPECT_EQ(readFile(sandbox.path("repeated")), "ended");
        }
        if (row.ignored) {
            EXPECT_EQ(sandbox.landedFile(0, "app.bin"), std::string(8192, 'x'));
        } else {
            EXPECT_TRUE(sandbox.landedFiles(0).empty()) << "the stopped copy left part of itself";
        }
    }
}

// The real scp starts cp before it can pass a signal on: a stop signal sent just
// as cp appears must end cp too. Repeated, so that a leak in a few per cent of runs
// shows.
TEST_P(ToolTest, StopsTheCopyTheMomentItStarts)
{
    int leaks = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        Sandbox sandbox;
        sandbox.addDrive("mnt/BOARD");
        std::string source = sandbox.workPath("app.bin");
        ASSERT_EQ(mkfifo(source.c_str(), 0644), 0);
        std::string finding = sandbox.path("finding");
        pid_t copier = 0;
        sandbox.whileToolRuns(
            [&](pid_t tool) {
                for (int spin = 0; spin < 2000000 && copier == 0; ++spin) {
                    pid_t scp = childOf(tool);
                    copier = scp == 0 ? 0 : childOf(scp);
                }
                kill(tool, SIGTERM);
            },
            [&] {
                bool leaked = copier != 0 && stillRunning(copier);
                sandbox.writeFile(finding, leaked ? "leaked" : "");
                if (leaked) {
                    kill(copier, SIGKILL);
                }
            });
        ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
        EXPECT_EQ(run.exitCode, 128 + SIGTERM);
        leaks += readFile(finding) == "leaked";
    }
    EXPECT_EQ(leaks, 0) << "runs that left the copy running";
}

// Waits up to five seconds for process to end (a zombie, or gone); false if it
// does not, after killing it and what it started, so that the run can end.
bool awaitEnd(pid_t process)
{
    for (int tries = 0; tries < 500; ++tries) {
        if (!stillRunning(process)) {
            return true;
        }
        usleep(10000);
    }
    pid_t scp = childOf(process);
    if (scp != 0) {
        kill(-scp, SIGKILL);
    }
    kill(process, SIGKILL);
    return false;
}

// Whatever scp leaves running once it has ended (what a wrapper started in the
// background) is ended with it, before it can write to the board.
TEST_P(ToolTest, EndsWhatOutlivesScp)
{
    Sandbox sandbox;
    std::string board = sandbox.addDrive("mnt/BOARD");
    sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
    // It writes once scp has ended: $$ is scp once the wrapper has exec'd it, and
    // stays so until the tool reaps scp.
    sandbox.wrapScp(kTarget + "( while kill -0 $$ 2>/dev/null; do sleep 0.01; done; echo late >\"${target}late.txt\" ) &\n"
                    "exec \"$REAL_SCP\" \"$@\"");
    sandbox.endWithin(20000);
    ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_LT(run.milliseconds, 8000) << "the wait for the copy's group has no bound";
    expectLandedOnlyOn(sandbox, 1, 0, "app.bin");
}

// A process of the copy that has left its group (setsid) cannot be ended with it:
// the copy is checked only once it has ended too (within 2 seconds), so that the
// check sees what it wrote; also where a signal comes meanwhile (SIGCHLD, as from
// a worker that the tool let go earlier and that the drive lets end now).
TEST_P(ToolTest, WaitsForWhatLeftTheCopysGroup)
{
    for (bool signalled : {false, true}) {
        SCOPED_TRACE(signalled ? "a signal while the tool waits for it" : "no signal");
        Sandbox sandbox;
        std::string board = sandbox.addDrive("mnt/BOARD");
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        // scp starts once the process has left the group: one still in it when scp
        // ends would be ended with the copy, as it should. Its $3 is scp, $4 the tool.
        std::string left = sandbox.path("left");
        std::string signal = signalled ? "while kill -0 \"$3\" 2>/dev/null; do sleep 0.01; done; kill -CHLD \"$4\"; " : "";
        sandbox.wrapScp(kTarget + "setsid sh -c ': >\"$2\"; " + signal +
                        "sleep 0.5; echo late >\"$1late.txt\"' sh \"$target\" '" + left +
                        "' $$ $PPID &\nwhile [ ! -e '" + left + "' ]; do sleep 0.01; done\nexec \"$REAL_SCP\" \"$@\"");
        ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(sandbox.landedFiles(0), (std::vector<std::string>{"app.bin", "late.txt"}))
            << "the copy was checked while a process of it still wrote to the board";
    }
}

// A stopped run takes its copy off the drive, and only its copy: a file that
// someone else puts under the same name after the removal has looked at the copy
// (the drive does it as the removal closes the copy) is theirs, and stays.
TEST_P(ToolTest, KeepsAFilePutUnderTheCopysNameDuringTheRemoval)
{
    Sandbox sandbox;
    std::string board = sandbox.addHangingDrive("mnt/BOARD", "swap");
    std::string source = sandbox.workPath("app.bin");
    ASSERT_EQ(mkfifo(source.c_str(), 0644), 0);
    std::string finding = sandbox.path("finding");
    sandbox.whileToolRuns(
        [&](pid_t tool) {
            int feed = openFeed(source);
            feedPart(feed);
            struct stat copy = {};
            for (int tries = 0; tries < 500 && (stat((board + "/app.bin").c_str(), &copy) != 0 || copy.st_size == 0);
                 ++tries) {
                usleep(10000);
            }
            kill(tool, SIGTERM);
            close(feed);
        },
        [&] { sandbox.writeFile(finding, readFile(board + "/app.bin")); });
    sandbox.endWithin(20000);
    ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
    EXPECT_EQ(run.exitCode, 128 + SIGTERM) << run.err;
    EXPECT_EQ(run.out, announcement("app.bin", board));
    EXPECT_EQ(sandbox.hangingDriveSwapped(), "app.bin") << "the drive put nothing under the copy's name";
    EXPECT_EQ(readFile(finding), "put there by someone else\n") << "someone else's file was removed";
}

// Started by cron, a service, setsid, or exec from a login shell, the tool's process
// group is orphaned: the kernel discards a stop (SIGTSTP) for the tool, so the
// copy must not stay stopped either, and the run ends once its source does. With
// several boards (--all), each board's run pauses its own copy and stops itself:
// every one must have stopped before they are continued, or one that stops after
// being continued stays stopped for ever, and not even SIGTERM ends the run. That
// race is run many times over: SIGTSTP after SIGTSTP while 16 boards copy, in
// eight runs (each one alone caught it in about half of the tries).
TEST_P(ToolTest, GoesOnAfterSigtstpInAnOrphanedGroup)
{
    for (int boards : {1, 16, 16, 16, 16, 16, 16, 16, 16}) {
        SCOPED_TRACE(std::to_string(boards) + (boards == 1 ? " board" : " boards, --all"));
        if (HasFailure()) {
            break;
        }
        Sandbox sandbox;
        std::vector<std::string> drives;
        for (int board = 0; board < boards; ++board) {
            drives.push_back(sandbox.addDrive("mnt/BOARD" + (board == 0 ? std::string() : std::to_string(board))));
        }
        std::string source = sandbox.workPath("app.bin");
        if (boards == 1) {
            ASSERT_EQ(mkfifo(source.c_str(), 0644), 0);
        } else {
            sandbox.writeFile(source, std::string(8192, 'x'));
            // Each board's copy takes its time, stopped and continued meanwhile.
            sandbox.wrapScp("sleep 1.5; exec \"$REAL_SCP\" \"$@\"");
        }
        std::string script = sandbox.path("orphaned.sh");
        sandbox.writeFile(script, std::string("exec setsid '") + binary() + "' -I app.bin -O BOARD" +
                                      (boards == 1 ? "" : " --all") + "\n");
        std::string finding = sandbox.path("finding");
        sandbox.whileToolRuns(
            [&](pid_t tool) {
                if (boards == 1) {
                    int feed = openFeed(source);
                    feedPart(feed);
                    kill(tool, SIGTSTP);
                    usleep(200000);
                    feedPart(feed);
                    close(feed);
                    sandbox.writeFile(finding, awaitEnd(tool) ? "ended" : "still waiting for a stopped copy");
                    return;
                }
                usleep(300000);
                for (int pause = 0; pause < 100; ++pause) {
                    kill(tool, SIGTSTP);
                    usleep(10000);
                }
                // Once the pauses are over, a board's run that stays stopped for a
                // second stays so for ever; one that is merely slow (a loaded
                // machine) is waited for.
                pid_t stopped = 0;
                int stoppedFor = 0;
                for (int tries = 0; tries < 3000 && stillRunning(tool) && stoppedFor < 100; ++tries) {
                    pid_t now = stoppedChildOf(tool);
                    stoppedFor = now != 0 && now == stopped ? stoppedFor + 1 : 0;
                    stopped = now;
                    usleep(10000);
                }
                if (!stillRunning(tool)) {
                    sandbox.writeFile(finding, "ended");
                    return;
                }
                if (stoppedFor < 100) {
                    awaitEnd(tool);
                    sandbox.writeFile(finding, "the run did not end within 30 seconds");
                    return;
                }
                kill(tool, SIGTERM);
                sandbox.writeFile(finding, awaitEnd(tool) ? "a board's run stayed stopped until SIGTERM"
                                                          : "a board's run stayed stopped, and SIGTERM did not end it");
            },
            nullptr);
        ToolRun run = sandbox.run("/bin/sh", {script});
        EXPECT_EQ(readFile(finding), "ended");
        EXPECT_EQ(run.exitCode, 0);
        std::string out;
        for (const std::string& drive : drives) {
            out += announcement("app.bin", drive);
        }
        EXPECT_EQ(run.out, out + (boards == 1 ? "" : "16 of 16 boards flashed\n"));
        for (std::size_t index = 0; index < drives.size(); ++index) {
            EXPECT_EQ(sandbox.landedFile(index, "app.bin"), std::string(8192, 'x')) << drives[index];
        }
    }
}

// An alarm that the caller set before exec is the caller's (test harnesses do
// this): when it fires, it stops the run like any stop signal, and the tool ends by it.
TEST_P(ToolTest, EndsByACallersAlarm)
{
    Sandbox sandbox;
    sandbox.addDrive("mnt/BOARD");
    std::string source = sandbox.workPath("app.bin");
    ASSERT_EQ(mkfifo(source.c_str(), 0644), 0);
    std::string finding = sandbox.path("finding");
    int feed = -1;
    sandbox.whileToolRuns(
        [&](pid_t tool) {
            feed = openFeed(source);
            feedPart(feed);
            sandbox.writeFile(finding, awaitEnd(tool) ? "ended" : "the alarm was swallowed");
        },
        [&] { close(feed); });
    ToolRun run = sandbox.run("/usr/bin/perl", {"-e", "alarm 1; exec @ARGV", binary(), "-I", "app.bin", "-O", "BOARD"});
    EXPECT_EQ(readFile(finding), "ended");
    EXPECT_EQ(run.exitCode, 128 + SIGALRM);
    EXPECT_TRUE(sandbox.landedFiles(0).empty()) << "the stopped copy left part of itself";
}

// A caller's ignored SIGCHLD would make every wait for a child fail; an ignored
// SIGPIPE is scp's and cp's to keep. A caller's blocked SIGCHLD (supervisors that
// read it through signalfd leave it blocked across exec) is the caller's mask for
// scp, not for the tool's own waits, for one board or several.
TEST_P(ToolTest, CopiesWhateverSignalsTheCallerIgnores)
{
    struct Caller {
        const char* what;
        int signalNumber;
        bool blocked;  // blocked, not ignored
        bool everyBoard;
    };
    const std::vector<Caller> rows = {
        {"SIGCHLD ignored", SIGCHLD, false, false},
        {"SIGPIPE ignored", SIGPIPE, false, false},
        {"SIGCHLD blocked", SIGCHLD, true, false},
        {"SIGCHLD blocked, two boards", SIGCHLD, true, true},
        // The tool ignores SIGPIPE for itself alone: scp and cp get the caller's.
        {"nothing ignored", 0, false, false},
    };
    for (const Caller& row : rows) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::vector<std::string> boards = {sandbox.addDrive("mnt/BOARD")};
        if (row.everyBoard) {
            boards.push_back(sandbox.addDrive("mnt/BOARD-2"));
        }
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        if (row.signalNumber != 0 && row.blocked) {
            sandbox.blockSignal(row.signalNumber);
        } else if (row.signalNumber != 0) {
            sandbox.ignoreSignal(row.signalNumber);
        }
        // What scp was started with: the signals that it ignores.
        std::string ignoredByScp = sandbox.path("scp-ignores");
        sandbox.wrapScp("sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status >>'" + ignoredByScp +
                        "'\nexec \"$REAL_SCP\" \"$@\"");
        // A SIGCHLD left ignored would make the wait for scp fail; left blocked, the
        // wait would never end.
        sandbox.endWithin(15000);
        std::vector<std::string> arguments = {"-I", "app.bin", "-O", "BOARD"};
        if (row.everyBoard) {
            arguments.push_back("--all");
        }
        ToolRun run = sandbox.run(binary(), arguments);
        EXPECT_NE(run.exitCode, -2) << "the tool never ended once the copy was done";
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_LT(run.milliseconds, 10000);
        std::string out;
        for (const std::string& board : boards) {
            out += announcement("app.bin", board);
        }
        EXPECT_EQ(run.out, out + (row.everyBoard ? "2 of 2 boards flashed\n" : ""));
        EXPECT_EQ(run.err, "");
        for (std::size_t index = 0; index < boards.size(); ++index) {
            EXPECT_EQ(sandbox.landedFiles(index), std::vector<std::string>{"app.bin"}) << boards[index];
            EXPECT_TRUE(sandbox.landedFile(index, "app.bin") == imageBytes("app.bin")) << boards[index];
        }
        std::istringstream masks(readFile(ignoredByScp));
        std::size_t started = 0;
        for (std::string mask; std::getline(masks, mask); ++started) {
            bool pipeIgnored = (std::stoull(mask, nullptr, 16) >> (SIGPIPE - 1) & 1) != 0;
            EXPECT_EQ(pipeIgnored, row.signalNumber == SIGPIPE && !row.blocked) << "scp's SIGPIPE, ignored: " << mask;
        }
        EXPECT_EQ(started, boards.size());
    }
}

// A stop signal that comes while scp is being started is passed on once it runs.
TEST_P(ToolTest, PassesOnAStopSignalThatCameWhileScpStarted)
{
    for (int stopSignal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(stopSignal));
        Sandbox sandbox;
        std::string board = sandbox.addDrive("mnt/BOARD");
        std::string image(16 << 20, 'x');
        sandbox.writeFile(sandbox.workPath("app.bin"), image);
        sandbox.preloadTestHooks();
        // The hook's shell is the tool's child: $PPID is the tool.
        sandbox.setEnvironment("MIRELTO_TEST_BEFORE_SPAWN", "kill -" + std::to_string(stopSignal) + " $PPID");
        ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
        EXPECT_EQ(run.exitCode, 128 + stopSignal);
        EXPECT_EQ(run.out, announcement("app.bin", board));
        EXPECT_FALSE(sandbox.landedFile(0, "app.bin") == image);
    }
}

// At a terminal, Ctrl-Z pauses the tool and the whole copy (nothing more is read
// from the source), fg lets the copy go on, and a second Ctrl-Z pauses it again. The terminal is tmux's, with an
// interactive shell for the job control; the source is a FIFO that the test feeds.
TEST_P(ToolTest, PausesAndResumesTheCopyAtATerminal)
{
    if (std::system("command -v tmux >/dev/null") != 0) {
        GTEST_SKIP() << "tmux is not installed";
    }
    Sandbox sandbox;
    std::string board = sandbox.addDrive("mnt/BOARD");
    ASSERT_EQ(mkfifo(sandbox.workPath("app.bin").c_str(), 0644), 0);
    std::string script = sandbox.path("terminal.sh");
    sandbox.writeFile(script, std::string("set -u\n") +
        "tmux -S tmux.socket new-session -d -x 150 -y 20 'bash --norc --noprofile -i'\n"
        "tmux -S tmux.socket send-keys \"'" + binary() + "' -I app.bin -O BOARD\" Enter\n"
        "exec 7>app.bin\n"
        "head -c 4096 /dev/zero >&7; sleep 0.3\n"
        "tmux -S tmux.socket send-keys C-z; sleep 0.3\n"
        "timeout 1 dd if=/dev/zero bs=65536 count=2 >&7 2>/dev/null\n"
        "[ $? -eq 124 ] && echo 'paused: nothing read' || echo 'paused: still read'\n"
        "tmux -S tmux.socket send-keys fg Enter; sleep 0.3\n"
        // The pipe is full: only a copy that goes on after fg takes more.
        "timeout 3 head -c 4096 /dev/zero >&7 || echo 'after fg: still paused'; sleep 0.3\n"
        // Paused again after fg: the whole copy once more.
        "tmux -S tmux.socket send-keys C-z; sleep 0.3\n"
        "timeout 1 dd if=/dev/zero bs=65536 count=2 >&7 2>/dev/null\n"
        "[ $? -eq 124 ] && echo 'paused again: nothing read' || echo 'paused again: still read'\n"
        "tmux -S tmux.socket send-keys fg Enter 'echo status $? >status' Enter; sleep 0.3\n"
        "timeout 3 head -c 4096 /dev/zero >&7 || echo 'after the second fg: still paused'; exec 7>&-\n"
        "tries=0; while [ ! -s status ] && [ $tries -lt 500 ]; do tries=$((tries + 1)); sleep 0.01; done\n"
        "cat status; tmux -S tmux.socket kill-server\n");
    ToolRun run = sandbox.run("/bin/bash", {script});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "paused: nothing read\npaused again: nothing read\nstatus 0\n") << run.err;
    // What the pipe held while the copy was paused (64 KiB each time) is read after fg.
    EXPECT_EQ(sandbox.landedFile(0, "app.bin").size(), 4096u + 65536u + 4096u + 65536u + 4096u);
}

// Writes bytes into a FIFO whose pipe is full unless its reader reads; false if
// the reader has not taken them within milliseconds.
bool feedWithin(int feed, std::size_t bytes, int milliseconds)
{
    std::string part(4096, 'x');
    fcntl(feed, F_SETFL, O_NONBLOCK);
    for (int waited = 0; bytes > 0 && waited < milliseconds;) {
        ssize_t written = write(feed, part.data(), std::min(bytes, part.size()));
        if (written > 0) {
            bytes -= static_cast<std::size_t>(written);
        } else {
            usleep(10000);
            waited += 10;
        }
    }
    fcntl(feed, F_SETFL, 0);
    return bytes == 0;
}

// Something other than the terminal pauses the whole run (a supervisor's SIGSTOP
// to each of its processes) and then continues the tool alone, as kill -CONT or
// fg on its job does: the copy goes on with it.
TEST_P(ToolTest, GoesOnWhenTheToolIsContinued)
{
    Sandbox sandbox;
    std::string board = sandbox.addDrive("mnt/BOARD");
    std::string source = sandbox.workPath("app.bin");
    ASSERT_EQ(mkfifo(source.c_str(), 0644), 0);
    std::string finding = sandbox.path("finding");
    sandbox.whileToolRuns(
        [&](pid_t tool) {
            int feed = openFeed(source);
            feedPart(feed);
            pid_t scp = childOf(tool);
            pid_t cp = scp > 0 ? childOf(scp) : 0;
            if (cp <= 0) {
                sandbox.writeFile(finding, "no cp under the tool's scp");
            } else {
                for (pid_t process : {tool, scp, cp}) {
                    kill(process, SIGSTOP);
                }
                usleep(100000);
                kill(tool, SIGCONT);
                // Twice the pipe's room: more than a paused cp can leave room for.
                bool fed = feedWithin(feed, 128 << 10, 3000);
                sandbox.writeFile(finding, fed ? "fed" : "the copy stayed paused");
                if (!fed) {
                    // So that the failed run still ends.
                    kill(scp, SIGCONT);
                    kill(cp, SIGCONT);
                }
            }
            close(feed);
        },
        nullptr);
    sandbox.endWithin(20000);
    ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
    EXPECT_EQ(readFile(finding), "fed");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, announcement("app.bin", board));
    EXPECT_EQ(sandbox.landedFile(0, "app.bin").size(), 4096u + (128u << 10));
}

// A loop-mounted ext2 drive whose backing store is too small: the copy succeeds into
// the page cache, but what does not fit can never reach the device.
struct UnwritableDrive {
    const char* what;
    std::size_t imageSize;
    std::string scpWrapper;   // shell body of an scp in front of the real one, or empty
    std::string linuxFailure;  // the failing call of each build, or empty for success
    std::string macosFailure;
};

const std::vector<UnwritableDrive> kUnwritableDrives = {
    // The flush of the copy's data reports that on every kernel, where the platform has one.
    {"the image's data does not fit", 4 << 20, "", "sync_file_range: ", "fsync: "},
    // The image fits, then a second file fills the drive before the tool flushes it:
    // the drive's own flush fails on a device that still answers. The macOS tool's
    // full flush is the file's alone.
    {"the drive's other data does not fit after the image", 8 << 10,
     kCopy + kTarget + "head -c 4194304 /dev/zero >\"${target}filler\"", "syncfs: ", ""},
};

TEST_P(ToolTest, FailsWhenTheDriveCannotBeWrittenOutToTheDevice)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a loop-mounted drive needs root";
    }
    for (const UnwritableDrive& row : kUnwritableDrives) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::string backing = sandbox.path("backing");
        std::string board = sandbox.path("mnt/BOARD");
        ASSERT_EQ(std::system(("mkdir -p '" + backing + "' '" + board + "' '" + sandbox.workPath("build") + "'").c_str()),
                  0);
        sandbox.addSetup("set -e; mount -t tmpfs -o size=1m mirelto-backing '" + backing + "'; truncate -s 16m '" +
                         backing + "/image'; mkfs.ext2 -q -F '" + backing + "/image'\n" +
                         loopMountCommands("'" + backing + "/image'", board));
        if (!row.scpWrapper.empty()) {
            sandbox.wrapScp(row.scpWrapper);
        }
        sandbox.writeFile(sandbox.workPath("build/app.bin"), std::string(row.imageSize, 'x'));
        ToolRun run = sandbox.run(binary(), {"-I", "build/app.bin", "-O", "BOARD"});
        std::string failingCall = macos() ? row.macosFailure : row.linuxFailure;
        EXPECT_EQ(run.exitCode, failingCall.empty() ? 0 : 255);
        EXPECT_EQ(run.out, announcement("build/app.bin", board) +
                               (failingCall.empty() ? "" : "the image did not reach the board: flash it again\n"));
        // The kernel's wording of the write-back error varies; the failing call does not.
        EXPECT_EQ(run.err.compare(0, failingCall.size(), failingCall), 0) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), failingCall.empty() ? 0 : 1) << run.err;
    }
}

// A failed run takes its partial copy off the drive, so that the next flash finds the
// drive as it was: on a small drive the part would leave no room for it.
TEST_P(ToolTest, LeavesNoPartOfAFailedCopySoThatTheNextFlashFits)
{
    Sandbox sandbox;
    std::string board = sandbox.addDrive("mnt/BOARD", "small-drive", "256k");
    ASSERT_EQ(std::system(("mkdir -p '" + sandbox.workPath("build") + "'").c_str()), 0);
    sandbox.writeFile(sandbox.workPath("build/app.bin"), std::string(512 << 10, 'x'));
    sandbox.writeFile(sandbox.workPath("build/app-small.bin"), std::string(192 << 10, 's'));
    std::string script = sandbox.path("twice.sh");
    sandbox.writeFile(script, std::string("tool='") + binary() + "'\n"
                      "\"$tool\" -I build/app.bin -O BOARD --name fw.bin; echo \"status $?\"\n"
                      "\"$tool\" -I build/app.bin -O BOARD; echo \"status $?\"\n"
                      "\"$tool\" -I build/app-small.bin -O BOARD; echo \"status $?\"\n"
                      "ls '" + board + "'\n");
    ToolRun run = sandbox.run("/bin/sh", {script});
    std::string failed = "copy failed: scp exited with status 1\nstatus 255\n";
    EXPECT_EQ(run.out, announcement("build/app.bin", board) + failed + announcement("build/app.bin", board) + failed +
                           announcement("build/app-small.bin", board) + "status 0\napp-small.bin\n");
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
}

// A file of the copy's name that the run did not write stays on the drive.
TEST_P(ToolTest, LeavesTheDrivesOwnFileWhenTheCopyNeverStarted)
{
    struct NeverWritten {
        const char* what;
        bool sourceExists;
        bool scpOnSearchPath;
    };
    for (const NeverWritten& row : {NeverWritten{"missing source file", false, true},
                                    NeverWritten{"scp not on the search path", true, false}}) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::string board = sandbox.addDrive("mnt/BOARD");
        sandbox.addSetup("echo the drive\\'s own > '" + board + "/app.bin'");
        if (row.sourceExists) {
            sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        }
        if (!row.scpOnSearchPath) {
            sandbox.setSearchPath(sandbox.path("work"));
        }
        ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_EQ(sandbox.landedFile(0, "app.bin"), "the drive's own\n");
    }
}

// What a failed run takes off the drive is what it wrote there, and only that.
TEST_P(ToolTest, RemovesOnlyWhatTheFailedRunWrote)
{
    struct FailedRun {
        const char* what;
        std::string setup;       // "{D}": the board's directory, "{E}": another drive's
        std::string scpWrapper;  // "{E}" as in setup
        std::string left;        // what the board's directory shows at app.bin afterwards, or empty
        std::string err = "";
    };
    const std::vector<FailedRun> failedRuns = {
        // cp rewrites a file in place: same device and inode, new content.
        {"the drive's own file, rewritten in place", "echo the drive\\'s own > '{D}/app.bin'", kCopy + "exit 1", ""},
        // A file that scp never touched is the drive's, whatever the run's end.
        {"the drive's own file, which scp never wrote", "echo the drive\\'s own > '{D}/app.bin'", "exit 1",
         "the drive's own\n"},
        // A link put there meanwhile is not the run's; what it leads to even less.
        {"a link put under the copy's name", "",
         kCopy + kTarget + "rm \"${target}app.bin\" && ln -s '{E}/app.bin' \"${target}app.bin\"; exit 1",
         "the other drive's own\n", "open: Too many levels of symbolic links\n"},
        {"a link put under the copy's name, to a file on the board", "echo the board\\'s own > '{D}/keep.bin'",
         kCopy + kTarget + "rm \"${target}app.bin\" && ln -s keep.bin \"${target}app.bin\"; exit 1",
         "the board's own\n", "open: Too many levels of symbolic links\n"},
        // Another drive mounted at the board's directory holds a file of that name.
        {"another drive at the board's directory", "",
         kCopy + kTarget + "mount -t tmpfs other-drive \"$target\" && echo other > \"${target}app.bin\"; exit 1",
         "other\n"},
    };
    for (const FailedRun& row : failedRuns) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::string elsewhere = sandbox.addDrive("mnt/ELSEWHERE");
        std::string board = sandbox.addDrive("mnt/BOARD");
        sandbox.addSetup("echo the other drive\\'s own > '" + elsewhere + "/app.bin'");
        auto expand = [&](const std::string& text) { return expandPlaces(text, {{"{D}", board}, {"{E}", elsewhere}}); };
        if (!row.setup.empty()) {
            sandbox.addSetup(expand(row.setup));
        }
        sandbox.wrapScp(expand(row.scpWrapper));
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        std::string left = sandbox.path("left");
        sandbox.whileToolRuns(nullptr, [&] {
            int ignored = std::system(("cat '" + board + "/app.bin' >'" + left + "' 2>/dev/null").c_str());
            (void)ignored;
        });
        ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_EQ(run.out, announcement("app.bin", board) + "copy failed: scp exited with status 1\n");
        EXPECT_EQ(run.err, row.err);
        EXPECT_EQ(readFile(left), row.left);
        EXPECT_EQ(sandbox.landedFile(0, "app.bin"), "the other drive's own\n");
    }
}

// Something other than a file under the copy's name: cp would write through a link
// onto another drive, block on a FIFO for ever, or copy into a directory. Nothing is
// written anywhere, and the run ends at once.
TEST_P(ToolTest, CopiesNothingOntoANameThatIsNoFile)
{
    struct TakenName {
        const char* what;
        std::string setup;  // "{D}": the board's directory, "{E}": another drive's
        std::string kind;
        std::string copyName = "app.bin";  // given with --name when not the source's own
    };
    const std::vector<TakenName> takenNames = {
        {"a symbolic link to a file on another drive", "ln -s '{E}/app.bin' '{D}/app.bin'", "a symbolic link"},
        {"a dangling symbolic link", "ln -s '{E}/nothing-here' '{D}/app.bin'", "a symbolic link"},
        {"a FIFO", "mkfifo '{D}/app.bin'", "a FIFO"},
        {"a directory", "mkdir '{D}/app.bin'", "a directory"},
        {"a symbolic link under the name that --name gives", "ln -s '{E}/app.bin' '{D}/fw.bin'", "a symbolic link",
         "fw.bin"},
    };
    for (const TakenName& row : takenNames) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::string elsewhere = sandbox.addDrive("mnt/ELSEWHERE");
        std::string board = sandbox.addDrive("mnt/BOARD");
        sandbox.addSetup("echo the other drive\\'s own > '" + elsewhere + "/app.bin'");
        sandbox.addSetup(expandPlaces(row.setup, {{"{D}", board}, {"{E}", elsewhere}}));
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        std::string inside = sandbox.path("inside");
        sandbox.whileToolRuns(nullptr, [&] {
            std::string command = "ls -A '" + board + "/" + row.copyName + "/' >'" + inside + "' 2>/dev/null";
            int ignored = std::system(command.c_str());
            (void)ignored;
        });
        // cp would wait on a FIFO for a reader for ever.
        sandbox.endWithin(20000);
        std::vector<std::string> arguments = {"-I", "app.bin", "-O", "BOARD"};
        if (row.copyName != "app.bin") {
            arguments.insert(arguments.end(), {"--name", row.copyName});
        }
        ToolRun run = sandbox.run(binary(), arguments);
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_LT(run.milliseconds, 10000);
        EXPECT_EQ(run.out, announcement("app.bin", board) + board + "/" + row.copyName + " is " + row.kind +
                               ", not a file: nothing was copied\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(sandbox.landedFile(0, "app.bin"), "the other drive's own\n");
        EXPECT_EQ(readFile(inside), "") << "something landed inside the directory";
    }
}

// A directory as the source: cp would name an option that this tool does not have.
TEST_P(ToolTest, SaysItselfThatTheSourceIsADirectory)
{
    // A link is looked through, as cp does: to a directory, it is one.
    for (std::string source : {"build", "latest"}) {
        SCOPED_TRACE(source);
        Sandbox sandbox;
        std::string board = sandbox.addDrive("mnt/BOARD");
        ASSERT_EQ(mkdir(sandbox.workPath("build").c_str(), 0755), 0);
        ASSERT_EQ(symlink("build", sandbox.workPath("latest").c_str()), 0);
        ToolRun run = sandbox.run(binary(), {"-I", source, "-O", "BOARD"});
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_EQ(run.out, announcement(source, board) + source + " is a directory, not a file: nothing was copied\n");
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(sandbox.landedFiles(0).empty());
    }
}

// A source that changes while it is copied (a build rewriting it in place, a
// truncate, a new file put in its place) leaves a copy that matches no version of
// it: a failure, and the copy is taken off the drive. A source that is no regular
// file (a FIFO) cannot be checked that way, and still copies.
TEST_P(ToolTest, FailsWhenTheSourceChangesDuringTheCopy)
{
    struct ChangedSource {
        const char* what;
        std::string change;  // shell commands in the tool's working directory, just before scp
    };
    const std::vector<ChangedSource> changes = {
        {"cut", "truncate -s 3000 app.bin"},
        {"rewritten in place with the same size", "printf X | dd of=app.bin bs=1 seek=100 conv=notrunc 2>/dev/null"},
        {"replaced by another file", "cp app.bin new.bin && printf X >>new.bin && mv new.bin app.bin"},
        {"removed", "rm app.bin"},
    };
    for (const ChangedSource& row : changes) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::string board = sandbox.addDrive("mnt/BOARD");
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        // Past the start of the copy, as seen by the tool; and a new second for the
        // file's times on file systems that keep only whole seconds.
        sandbox.wrapScp("sleep 0.01; " + row.change + "\nexec \"$REAL_SCP\" \"$@\"");
        ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
        EXPECT_EQ(run.exitCode, 255);
        std::string out = announcement("app.bin", board);
        EXPECT_EQ(run.out.compare(0, out.size(), out), 0) << run.out;
        EXPECT_NE(run.out.find("app.bin changed during the copy\n"), std::string::npos) << run.out;
        EXPECT_TRUE(sandbox.landedFiles(0).empty()) << "the torn copy stayed on the board";
    }

    // Such a source has no name of its own: without --name the copy is named as the
    // source path ends (/dev/fd/63), with it as given.
    for (const char* name : {"", "app.bin"}) {
        SCOPED_TRACE(std::string("--name ") + name);
        Sandbox sandbox;
        std::string board = sandbox.addDrive("mnt/BOARD");
        sandbox.writeFile(sandbox.workPath("app.bin.gz"), imageBytes("app.bin"));
        std::string script = sandbox.path("fifo.sh");
        std::string naming = *name != '\0' ? std::string(" --name ") + name : "";
        sandbox.writeFile(script, std::string("exec '") + binary() + "' -I <(cat app.bin.gz) -O BOARD" + naming + "\n");
        ToolRun run = sandbox.run("/bin/bash", {script});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        // The source path as announced: "copying /dev/fd/N to DIR".
        std::string announced = run.out.substr(0, run.out.find(" to " + board));
        ASSERT_EQ(announced.compare(0, 17, "copying /dev/fd/6"), 0) << run.out;
        std::string expected = *name != '\0' ? name : lastPathComponent(announced);
        EXPECT_EQ(sandbox.landedFiles(0), std::vector<std::string>{expected}) << run.out;
        EXPECT_TRUE(sandbox.landedFile(0, expected) == imageBytes("app.bin"));
    }
}

// --wait: a bootloader's drive appears a moment after a reset. The run waits for a
// matching drive to be mounted, up to the time given, and then goes on as usual.
TEST_P(ToolTest, WaitsForTheDriveToBeMounted)
{
    struct Wait {
        const char* what;
        std::vector<std::string> arguments;
        bool mountedAtStart;
        bool mountedLater;  // a second after the start
        int exitCode;
        bool lands;
        // The run takes at least, and at most, this long: the mount wakes the wait,
        // and a fraction of a second is a fraction.
        long long leastMilliseconds;
        long long mostMilliseconds;
    };
    const std::vector<Wait> waits = {
        {"mounted a second after the start", {"--wait", "10"}, false, true, 0, true, 900, 6000},
        {"mounted a second after the start, --wait=", {"--wait=10"}, false, true, 0, true, 900, 6000},
        {"already mounted", {"--wait", "10"}, true, false, 0, true, 0, 6000},
        {"never mounted", {"--wait", "1"}, false, false, 255, false, 950, 5000},
        {"mounted after the wait", {"--wait", "0.2"}, false, true, 255, false, 150, 5000},
    };
    for (const Wait& row : waits) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::string board = sandbox.path("media/ana/MIRELTO-BOARD");
        if (row.mountedAtStart) {
            sandbox.addDrive("media/ana/MIRELTO-BOARD");
        }
        if (row.mountedLater) {
            sandbox.addBackground("sleep 1; mkdir -p '" + board + "' && mount -t tmpfs late-drive '" + board + "'");
        }
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        std::string landed = sandbox.path("landed-late");
        sandbox.whileToolRuns(nullptr, [&] {
            int ignored = std::system(("ls '" + board + "' >'" + landed + "' 2>/dev/null").c_str());
            (void)ignored;
        });
        std::vector<std::string> arguments = {"-I", "app.bin", "-O", "MIRELTO-BOARD"};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        sandbox.endWithin(20000);
        ToolRun run = sandbox.run(binary(), arguments);
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_GE(run.milliseconds, row.leastMilliseconds);
        EXPECT_LE(run.milliseconds, row.mostMilliseconds);
        // Woken by the mount table's change alone, not looking at it over and over
        // (a copy takes processor time of its own).
        if (!row.lands) {
            EXPECT_LT(run.cpuMilliseconds, 100) << "the wait spun a processor";
        }
        EXPECT_EQ(run.out, row.exitCode == 0 ? announcement("app.bin", board)
                                             : "MIRELTO-BOARD not found. please ensure the device is correctly connected\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(readFile(landed), row.lands ? "app.bin\n" : "");
    }
}

// A bootloader may show its drive, drop it at once and show it again: a drive that
// goes before it is held is waited for again while time is left, and no longer.
TEST_P(ToolTest, WaitsOnWhenTheDriveShowsTwice)
{
    struct Twice {
        const char* what;
        std::string afterListing;  // run once the drive at "{D}" (in "{P}") has been found
        std::string wait;          // --wait
        int exitCode;
        bool announced;
        std::string outAfterAnnouncement;
        long long leastMilliseconds;
        long long mostMilliseconds;
        const char* tooLong;  // what a run past mostMilliseconds shows
        bool all = false;     // with --all: one board of it, waited for as a single run waits
    };
    const std::vector<Twice> rows = {
        {"shown again a second later", "umount -l '{D}' && { ( sleep 1; mount -t tmpfs again '{D}' ) >/dev/null 2>&1 & }",
         "10", 0, true, "", 900, 8000, "the drive shown again was not taken"},
        // Gone late in the wait: what is left of it is waited, not the whole time again.
        {"gone for good, late in the wait", "sleep 2; umount -l '{D}'", "3", 255, false, "", 2900, 4500,
         "the wait after the drive went got the whole time anew"},
        // Still listed, yet never held (a link put in place of its directory): looked
        // at again while time is left, then it is a drive gone before the copy.
        {"listed, but a link in place of its directory",
         "mkdir -p '{P}/../OTHER' && mount -t tmpfs other-drive '{P}/../OTHER' && mount -t tmpfs cover '{P}' && "
         "ln -s '{P}/../OTHER' '{D}'",
         "1", 255, true, "the drive at {D} went away before the copy\n", 900, 4000,
         "a drive that cannot be held was tried again after the time was up"},
        {"--all: listed, but a link in place of its directory",
         "mkdir -p '{P}/../OTHER' && mount -t tmpfs other-drive '{P}/../OTHER' && mount -t tmpfs cover '{P}' && "
         "ln -s '{P}/../OTHER' '{D}'",
         "3", 255, true, "the drive at {D} went away before the copy\n", 2900, 7000,
         "a drive that cannot be held was tried again after the time was up", true},
    };
    for (const Twice& row : rows) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::string board = sandbox.addDrive("media/ana/MIRELTO-BOARD");
        std::vector<std::pair<std::string, std::string>> places = {{"{D}", board}, {"{P}", sandbox.path("media/ana")}};
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        sandbox.preloadTestHooks();
        sandbox.setEnvironment("MIRELTO_TEST_AFTER_LISTING", expandPlaces(row.afterListing, places));
        // The macOS stand-in reads the table twice for one listing: to count, then to fill.
        if (macos()) {
            sandbox.setEnvironment("MIRELTO_TEST_AFTER_LISTING_NTH", "2");
        }
        sandbox.endWithin(row.mostMilliseconds + 4000);
        std::vector<std::string> arguments = {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--wait", row.wait};
        if (row.all) {
            arguments.push_back("--all");
        }
        ToolRun run = sandbox.run(binary(), arguments);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err;
        EXPECT_EQ(run.out, row.announced
                               ? announcement("app.bin", board) + expandPlaces(row.outAfterAnnouncement, places)
                               : "MIRELTO-BOARD not found. please ensure the device is correctly connected\n");
        EXPECT_GE(run.milliseconds, row.leastMilliseconds)
            << "a drive gone before it was held was not looked at again while time was left";
        // A run that the sandbox had to end took longer still.
        EXPECT_TRUE(run.exitCode != -2 && run.milliseconds <= row.mostMilliseconds)
            << row.tooLong << ": " << run.milliseconds << " ms; " << run.err;
        if (row.exitCode == 0) {
            EXPECT_EQ(run.err, "");
            expectLandedOnlyOn(sandbox, 1, 0, "app.bin");
        }
    }
}

// A drive mounted just after the wait has read the mount table again, before it
// sleeps, wakes it all the same: the table is watched before it is read.
TEST_P(ToolTest, SeesADriveMountedAsTheWaitBegins)
{
    Sandbox sandbox;
    std::string board = sandbox.path("media/ana/MIRELTO-BOARD");
    sandbox.addSetup("mkdir -p '" + board + "'");
    sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
    sandbox.preloadTestHooks();
    // The run's first look at the table, then the wait's own.
    sandbox.setEnvironment("MIRELTO_TEST_AFTER_LISTING_NTH", "2");
    sandbox.setEnvironment("MIRELTO_TEST_MOUNT_AFTER_LISTING", board);
    sandbox.endWithin(20000);
    ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--wait", "8"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, announcement("app.bin", board));
    EXPECT_LT(run.milliseconds, 5000) << "the wait did not wake for the drive";
}

// A stop while the run waits for the drive ends it by that signal, with nothing done.
TEST_P(ToolTest, EndsAWaitForTheDriveWhenStopped)
{
    // A run waits for its drive; --all and --list, with one there, wait a second for more.
    for (const char* mode : {"", "--all", "--list"}) {
    for (int stopSignal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(std::string(strsignal(stopSignal)) + " " + mode);
        Sandbox sandbox;
        sandbox.addDrive("mnt/OTHER");
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        sandbox.whileToolRuns(
            [&](pid_t tool) {
                usleep(300000);
                kill(tool, stopSignal);
            },
            nullptr);
        std::vector<std::string> arguments = {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--wait", "20"};
        if (*mode != '\0') {
            arguments[3] = "OTHER";
            arguments.push_back(mode);
        }
        ToolRun run = sandbox.run(binary(), arguments);
        EXPECT_EQ(run.exitCode, 128 + stopSignal);
        EXPECT_LT(run.milliseconds, *mode != '\0' ? 900 : 5000) << "the stop did not end the wait";
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(sandbox.landedFiles(0).empty());
    }
    }
}

// --verdict: after the image, the board's own report. Boards whose interface chip
// programs a separate target drop their drive and show it again, with a FAIL.TXT
// in its root when programming failed; others keep their drive and write one there.
TEST_P(ToolTest, HearsTheBoardsVerdict)
{
    const std::string failure = "the new image failed its check: the old one still runs";
    struct Verdict {
        const char* what;
        std::string setup;       // "{D}": the board's directory
        std::string afterCopy;   // run in the background once the copy is there; "{D}" as in setup, "{S}" a scratch dir
        std::string verdict;     // the value of --verdict, or empty for none
        int exitCode;
        std::string line;        // after the copying line
        int mostSeconds;         // the run ends within this many seconds
        std::string image = "app.bin";
        std::string driveSize = "64m";
        long long leastMilliseconds = 0;  // and takes at least this long
        std::string copyName = "";        // --name, when given
        std::string testHook = "";        // a switch of the test hooks to set, or empty
        bool hangingComeback = false;     // "{S}-hang" is a drive that hangs at the look for a report
        bool all = false;                 // with --all, which makes one board's run as a single one
        bool toolInBackground = false;    // "{P}" holds the tool's process ID, "{H}" shows once the drive hangs
    };
    const std::string longLine(250, 'L');
    const std::string comeBack = "mkdir -p '{S}' && mount -t tmpfs back-drive '{S}' && ";
    const std::string moveBack = " && mkdir -p '{D}1' && mount --move '{S}' '{D}1'";
    const std::vector<Verdict> verdicts = {
        {"comes back with FAIL.TXT", "",
         "sleep 0.3; umount -l '{D}'; " + comeBack + "echo '" + failure + "' >'{S}/FAIL.TXT'" + moveBack, "20", 255,
         "the board reports: " + failure + "\n", 15},
        {"comes back without a report", "", "sleep 0.3; umount -l '{D}'; " + comeBack + "true" + moveBack, "20", 0, "",
         15},
        {"--all with one board: comes back with FAIL.TXT", "",
         "sleep 0.3; umount -l '{D}'; " + comeBack + "echo '" + failure + "' >'{S}/FAIL.TXT'" + moveBack, "20", 255,
         "the board reports: " + failure + "\n", 15, "app.bin", "64m", 0, "", "", false, true},
        // Kernels before 5.6 have no openat2: the drive come back is opened all the same.
        {"comes back with FAIL.TXT, on a kernel without openat2", "",
         "sleep 0.3; umount -l '{D}'; " + comeBack + "echo '" + failure + "' >'{S}/FAIL.TXT'" + moveBack, "20", 255,
         "the board reports: " + failure + "\n", 15, "app.bin", "64m", 0, "", "MIRELTO_TEST_OPENAT2_ENOSYS"},
        {"never comes back", "", "sleep 0.3; umount -l '{D}'", "1", 0, "", 15},
        {"comes back as DIR1 on a drive that does not answer", "",
         "sleep 0.3; umount -l '{D}'; mkdir -p '{D}1'; mount --move '{S}-hang' '{D}1'", "2", 255,
         "the drive at {D}1 did not answer: the board's verdict was not heard\n", 6, "app.bin", "64m", 0, "", "", true},
        {"comes back as DIR1 on a drive that does not answer, and a stop comes during the look", "",
         "sleep 0.3; umount -l '{D}'; mkdir -p '{D}1'; mount --move '{S}-hang' '{D}1'\n"
         "while [ ! -e '{H}' ]; do sleep 0.01; done; sleep 0.2; kill -TERM $(cat '{P}')",
         "20", 143, "", 5, "app.bin", "64m", 0, "", "", true, false, true},
        {"comes back as \"DIR 1\" with FAIL.TXT", "",
         "sleep 0.3; umount -l '{D}'; " + comeBack + "echo '" + failure + "' >'{S}/FAIL.TXT' && mkdir -p '{D} 1' && " +
             "mount --move '{S}' '{D} 1'",
         "20", 255, "the board reports: " + failure + "\n", 15},
        // The kernel gives the next mount the lowest free mount ID: fillers take the
        // free IDs below the drive's until the tool has let go of it, then the board
        // comes back at its directory with the drive's own.
        {"comes back at its directory with the mount ID it had", "",
         "had=$(findmnt -n -o ID --mountpoint '{D}'); sleep 0.3; umount -l '{D}'; fill=0\n"
         "end=$(( $(date +%s%N) + 1500000000 ))\n"
         "while [ $(date +%s%N) -lt $end ]; do fill=$((fill + 1)); at='{S}'-$fill; mkdir -p \"$at\"\n"
         "  mount -t tmpfs filler \"$at\"; got=$(findmnt -n -o ID --mountpoint \"$at\")\n"
         "  [ \"$got\" -lt \"$had\" ] && continue; [ \"$got\" -eq \"$had\" ] && break; umount \"$at\"; sleep 0.01\n"
         // Where another run takes the ID first, the board comes back with a new one.
         "done\nmountpoint -q \"$at\" || mount -t tmpfs back-drive \"$at\"\n"
         "echo '" + failure + "' >\"$at/FAIL.TXT\"; mount --move \"$at\" '{D}'",
         "8", 255, "the board reports: " + failure + "\n", 6},
        {"stays, and gets a fail.txt", "", "sleep 0.3; printf '" + failure + "\\r\\nmore\\n' >'{D}/fail.txt'", "20", 255,
         "the board reports: " + failure + "\n", 15},
        {"stays, with an old FAIL.TXT unchanged", "echo old >'{D}/FAIL.TXT'", "", "1", 0, "", 15},
        // A report is heard once it holds still, and one still changing when the time is up all the same.
        {"stays, and gets a FAIL.TXT written a byte at a time", "",
         "sleep 0.3; for byte in $(seq 30); do printf x >>'{D}/FAIL.TXT'; sleep 0.01; done; echo >>'{D}/FAIL.TXT'", "20",
         255, "the board reports: " + std::string(30, 'x') + "\n", 15},
        {"stays, and its FAIL.TXT still grows when the time is up", "",
         "sleep 0.3; echo '" + failure + "' >'{D}/FAIL.TXT'; while :; do echo more >>'{D}/FAIL.TXT'; sleep 0.02; done",
         "1", 255, "the board reports: " + failure + "\n", 15},
        {"stays, and its old FAIL.TXT is rewritten", "echo old >'{D}/FAIL.TXT'",
         "sleep 0.3; echo new >'{D}/FAIL.TXT'", "20", 255, "the board reports: new\n", 15},
        {"a report without --verdict is not waited for", "", "sleep 0.3; echo '" + failure + "' >'{D}/FAIL.TXT'", "", 0, "",
         15},
        // Only a regular file is a report: not what a link leads to, nor a FIFO or a
        // directory of that name, nor the image itself when it is named so.
        {"stays, and gets a link named FAIL.TXT", "",
         "sleep 0.3; echo 'a file of the host' >'{S}.host'; ln -s '{S}.host' '{D}/FAIL.TXT'", "1", 0, "", 15},
        {"stays, and gets a FIFO named FAIL.TXT", "", "sleep 0.3; mkfifo '{D}/FAIL.TXT'", "1", 0, "", 15},
        {"stays, and gets a directory named FAIL.TXT", "", "sleep 0.3; mkdir '{D}/FAIL.TXT'", "1", 0, "", 15},
        {"stays, and the image is named fail.txt", "", "", "1", 0, "", 15, "fail.txt"},
        {"stays, and the copy is named FAIL.TXT by --name", "", "", "1", 0, "", 15, "app.bin", "64m", 0, "FAIL.TXT"},
        {"stays, and gets files named like the report", "", "sleep 0.3; echo old >'{D}/FAIL.TXT.old'; echo x >'{D}/FAIL.TXT~'",
         "1", 0, "", 15},
        {"a report's first line, up to 200 bytes", "", "sleep 0.3; echo '" + longLine + "' >'{D}/FAIL.TXT'", "20", 255,
         "the board reports: " + longLine.substr(0, 200) + "\n", 15},
        {"a report's first line that is not blank", "", "sleep 0.3; printf '\\r\\n\\n" + failure + "\\n' >'{D}/FAIL.TXT'",
         "20", 255, "the board reports: " + failure + "\n", 15},
        {"stays, and gets an empty FAIL.TXT", "", "sleep 0.3; : >'{D}/FAIL.TXT'", "20", 255,
         "the board reports a failure, with an empty FAIL.TXT\n", 15},
        // A fraction of a second is a fraction: 1.25 seconds are waited whole.
        {"stays without a report for 1.25 seconds", "", "", "1.25", 0, "", 15, "app.bin", "64m", 1200},
        // A failed copy is no delivery, whatever the board then says or does not say.
        {"the copy fails, and the board reports nothing", "", "", "1", 255, "copy failed: scp exited with status 1\n", 15,
         "app.bin", "4k"},
    };
    for (const Verdict& row : verdicts) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        if (row.hangingComeback && !Sandbox::emulatedBoardProblem().empty()) {
            ADD_FAILURE() << Sandbox::emulatedBoardProblem();
            continue;
        }
        std::string board = sandbox.addDrive("media/ana/MIRELTO-BOARD", "mirelto-drive", row.driveSize);
        auto expand = [&](const std::string& text) {
            return expandPlaces(text, {{"{D}", board}, {"{S}", sandbox.path("staged")}, {"{P}", sandbox.path("tool.pid")},
                                       {"{H}", sandbox.path("hanging.hung")}});
        };
        if (row.hangingComeback) {
            // A file written and closed there makes its next listing hang.
            sandbox.addHangingDrive("staged-hang", "opendir");
            sandbox.addSetup(expand("echo written >'{S}-hang/written'"));
        }
        if (!row.setup.empty()) {
            sandbox.addSetup(expand(row.setup));
        }
        if (!row.afterCopy.empty()) {
            sandbox.addBackground("while [ ! -e '" + board + "/app.bin' ]; do sleep 0.01; done; " + expand(row.afterCopy));
        }
        sandbox.writeFile(sandbox.workPath(row.image), imageBytes(row.image));
        // The hooks take their switch out of the environment: it is set for the tool
        // alone, not for the shell in front of it.
        if (!row.testHook.empty()) {
            sandbox.preloadTestHooks();
        }
        std::string script = sandbox.path("timed.sh");
        std::string hook = row.testHook.empty() ? "" : row.testHook + "=1 ";
        sandbox.writeFile(script, "start=$(date +%s)\n" + hook + "'" + binary() + "' -I " + row.image + " -O MIRELTO-BOARD" +
                                      (row.verdict.empty() ? "" : " --verdict " + row.verdict) +
                                      (row.copyName.empty() ? "" : " --name " + row.copyName) +
                                      (row.all ? " --all" : "") +
                                      (row.toolInBackground ? expand(" & echo $! >'{P}'; wait $!") : "") +
                                      "\nstatus=$?\necho \"took $(( $(date +%s) - start ))\" >&2\nexit $status\n");
        ToolRun run = sandbox.run("/bin/sh", {script});
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_GE(run.milliseconds, row.leastMilliseconds);
        EXPECT_EQ(run.out, announcement(row.image, board) + expand(row.line));
        std::size_t took = run.err.rfind("took ");
        ASSERT_NE(took, std::string::npos) << run.err;
        EXPECT_LE(std::atoi(run.err.c_str() + took + 5), row.mostSeconds) << "it waited out --verdict";
    }
}

// Two boards of one kind, mounted as MIRELTO-BOARD and MIRELTO-BOARD1: the verdict
// is the flashed board's own, heard on its drive when it comes back, as a new mount
// at its directory or at that directory with a number. A drive that was mounted
// there all along (the other board, an old directory) is never the board come back,
// even when the flashed board's drive goes before the wait has begun; one that has
// gone since no longer counts, though the board come back gets its mount ID.
TEST_P(ToolTest, HearsTheVerdictOfTheBoardThatWasFlashed)
{
    const std::string failure = "the new image failed its check: the old one still runs";
    struct TwoBoards {
        const char* what;
        bool otherBoard;         // MIRELTO-BOARD1 is mounted before the copy, with an old FAIL.TXT
        std::string fragment;
        std::string flashed;     // the directory that the copy goes to, below media/ana
        std::string comesBackAs; // where the board's drive comes back, or empty
        bool withReport;         // it comes back with a FAIL.TXT
        std::string verdict;
        int exitCode;
        int mostSeconds;
        bool otherBoardClean = false;  // the other board holds no old FAIL.TXT
        bool goneBeforeWait = false;   // the flashed drive goes as soon as scp has ended
        // The other board goes during the wait, and the flashed one comes back with
        // the mount ID that the other board had.
        bool otherGoes = false;
        // The flashed drive goes and the other board's mount moves to its directory:
        // on macOS right after the wait's first look at the table listed the flashed
        // one still there, before the look at its drive; on Linux, whose listing the
        // hooks do not see, a moment after the copy.
        bool otherMovesIn = false;
    };
    const std::vector<TwoBoards> rows = {
        // The last match, MIRELTO-BOARD1, is flashed; MIRELTO-BOARD holds an old report.
        {"the other board holds an old report, the flashed one comes back clean", false, "MIRELTO-BOARD",
         "MIRELTO-BOARD1", "MIRELTO-BOARD1", false, "20", 0, 10},
        {"the flashed board comes back with a report, the other board beside it", false, "MIRELTO-BOARD",
         "MIRELTO-BOARD1", "MIRELTO-BOARD1", true, "20", 255, 10},
        {"named whole, it comes back under the numbered name with a report", false, "MIRELTO-BOARD/",
         "MIRELTO-BOARD", "MIRELTO-BOARD1", true, "20", 255, 10},
        {"named whole, it never comes back; the other board's old report is no verdict", true, "MIRELTO-BOARD/",
         "MIRELTO-BOARD", "", false, "1", 0, 10},
        {"its drive goes before the wait, it comes back with a report; the other's old one is not it", true,
         "MIRELTO-BOARD/", "MIRELTO-BOARD", "MIRELTO-BOARD", true, "20", 255, 10, false, true},
        {"its drive goes before the wait, it comes back with a report; the other board is clean", true,
         "MIRELTO-BOARD/", "MIRELTO-BOARD", "MIRELTO-BOARD", true, "20", 255, 10, true, true},
        {"the other board goes during the wait; the flashed one comes back with its mount ID and a report", true,
         "MIRELTO-BOARD/", "MIRELTO-BOARD", "MIRELTO-BOARD", true, "8", 255, 6, false, false, true},
        {"the other board's drive, with its old report, moves to the flashed one's directory", true, "MIRELTO-BOARD/",
         "MIRELTO-BOARD", "", false, "1", 0, 6, false, false, false, true},
    };
    for (const TwoBoards& row : rows) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::string first = sandbox.addDrive("media/ana/MIRELTO-BOARD");
        std::string second = sandbox.path("media/ana/MIRELTO-BOARD1");
        if (row.otherBoard || row.flashed == "MIRELTO-BOARD1") {
            sandbox.addDrive("media/ana/MIRELTO-BOARD1");
        }
        if ((row.otherBoard && !row.otherBoardClean) || row.flashed == "MIRELTO-BOARD1") {
            sandbox.addSetup("echo 'an earlier flash failed' >'" + (row.otherBoard ? second : first) + "/FAIL.TXT'");
        }
        std::string board = sandbox.path("media/ana/" + row.flashed);
        std::string staged = sandbox.path("staged");
        std::string back = sandbox.path("media/ana/" + row.comesBackAs);
        // Where the flashed drive goes before the wait, scp takes it down as it ends.
        std::string goneMark = sandbox.path("gone");
        if (row.goneBeforeWait) {
            sandbox.wrapScp("\"$REAL_SCP\" \"$@\"; status=$?; umount -l '" + board + "'; : >'" + goneMark +
                            "'; exit $status");
        }
        // The board comes back as a drive mounted at "$at", which then moves to its place.
        std::string comeBack = "at='" + staged + "'; mkdir -p \"$at\"; mount -t tmpfs back-drive \"$at\"\n";
        if (row.otherGoes) {
            // The kernel gives the next mount the lowest free mount ID: fillers take
            // those below the other board's, then the board come back takes its ID.
            comeBack = "other=$(findmnt -n -o ID --mountpoint '" + second + "'); umount '" + second + "'\n" +
                       "fill=0\nwhile :; do\n  fill=$((fill + 1)); at='" + staged + "'-$fill; mkdir -p \"$at\"\n" +
                       "  mount -t tmpfs filler \"$at\"\n" +
                       "  [ \"$(findmnt -n -o ID --mountpoint \"$at\")\" -lt \"$other\" ] || break\ndone\n" +
                       // The wait looks at the table without the other board first.
                       "sleep 0.5\n";
        }
        std::string moveIn = "umount -l '" + board + "' && mount --move '" + second + "' '" + board + "'";
        // Set on the tool's own command line: the shell would take it first.
        std::string listingToAct;
        if (row.otherMovesIn && macos()) {
            sandbox.preloadTestHooks();
            sandbox.setEnvironment("MIRELTO_TEST_AFTER_LISTING", moveIn);
            // The lookup, the two looks before the copy (for the board's USB device,
            // then for the mounts beside it), then the wait's first look: a count
            // and a fill each.
            listingToAct = "MIRELTO_TEST_AFTER_LISTING_NTH=8 ";
        } else if (row.otherMovesIn) {
            sandbox.addBackground("while [ ! -e '" + board + "/app.bin' ]; do sleep 0.01; done; sleep 0.3; " + moveIn);
        } else {
            sandbox.addBackground(
                (row.goneBeforeWait ? "while [ ! -e '" + goneMark + "' ]; do sleep 0.01; done\n"
                                    : "while [ ! -e '" + board + "/app.bin' ]; do sleep 0.01; done; sleep 0.3; umount -l '" +
                                          board + "'\n") +
                (row.comesBackAs.empty()
                     ? ""
                     : "sleep 0.7; " + comeBack + (row.withReport ? "echo '" + failure + "' >\"$at/FAIL.TXT\"\n" : "") +
                           "mkdir -p '" + back + "'; mount --move \"$at\" '" + back + "'"));
        }
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        std::string script = sandbox.path("timed.sh");
        sandbox.writeFile(script, "start=$(date +%s)\n" + listingToAct + "'" + binary() + "' -I app.bin -O '" + row.fragment +
                                      "' --verdict " + row.verdict +
                                      "\nstatus=$?\necho \"took $(( $(date +%s) - start ))\" >&2\nexit $status\n");
        ToolRun run = sandbox.run("/bin/sh", {script});
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_EQ(run.out, announcement("app.bin", board) + (row.withReport ? "the board reports: " + failure + "\n" : ""));
        std::size_t took = run.err.rfind("took ");
        ASSERT_NE(took, std::string::npos) << run.err;
        EXPECT_LE(std::atoi(run.err.c_str() + took + 5), row.mostSeconds) << "it waited out --verdict";
    }
}

// Deadlines are kept on a clock that does not step: on a host without a clock of
// its own, the first NTP answer may set the time of day by a day, during a flash.
TEST_P(ToolTest, KeepsItsTimeWhenTheTimeOfDaySteps)
{
    struct Step {
        const char* what;
        std::string seconds;  // the step, half a second after the start
        std::vector<std::string> options;
        bool driveMounted;
        std::string afterCopy;  // in the background once the copy is there; "{D}" the drive
        int exitCode;
        std::string line;       // after the copying line
        int leastSeconds;       // the run takes at least, and at most, these
        int mostSeconds;
    };
    const std::vector<Step> rows = {
        {"a day forward: the verdict still hears a report written at 3 seconds", "86400", {"--verdict", "10"}, true,
         "sleep 3; echo late >'{D}/FAIL.TXT'", 255, "the board reports: late\n", 3, 9},
        {"a minute back: --wait 2 still ends after 2 seconds", "-60", {"--wait", "2"}, false, "", 255, "", 2, 6},
    };
    for (const Step& row : rows) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::string board = sandbox.path("media/ana/MIRELTO-BOARD");
        if (row.driveMounted) {
            sandbox.addDrive("media/ana/MIRELTO-BOARD");
        }
        if (!row.afterCopy.empty()) {
            sandbox.addBackground("while [ ! -e '" + board + "/app.bin' ]; do sleep 0.01; done; " +
                                  expandPlaces(row.afterCopy, {{"{D}", board}}));
        }
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        // The hooks go to the tool alone, not to the shell that times it.
        std::string command = "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD='" MIRELTO_TEST_HOOKS
                              "' MIRELTO_TEST_WALL_CLOCK_STEP=" + row.seconds + " '" + binary() + "' -I app.bin -O MIRELTO-BOARD";
        for (const std::string& option : row.options) {
            command += " " + option;
        }
        std::string script = sandbox.path("timed.sh");
        sandbox.writeFile(script, "start=$(date +%s%N)\n" + command +
                                      "\nstatus=$?\necho \"took $(( ($(date +%s%N) - start) / 1000000 ))\" >&2\n"
                                      "exit $status\n");
        ToolRun run = sandbox.run("/bin/sh", {script});
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_EQ(run.out, row.driveMounted ? announcement("app.bin", board) + row.line
                                            : "MIRELTO-BOARD not found. please ensure the device is correctly connected\n");
        std::size_t took = run.err.rfind("took ");
        ASSERT_NE(took, std::string::npos) << run.err;
        long long milliseconds = std::atoll(run.err.c_str() + took + 5);
        EXPECT_GE(milliseconds, row.leastSeconds * 1000LL);
        EXPECT_LE(milliseconds, row.mostSeconds * 1000LL);
    }
}

// Output that cannot be written never skips the clean-up: with a reader that has
// gone (| head -n 1), a failed copy onto a full drive is still taken off it, and
// the run fails. A stop signal that the caller blocked is the caller's: the run
// goes on to its end and is judged as any other. Standard input, output or error
// closed by the caller (<&-) is no file of the run's: the drive's hold must not take
// its number, and the run is judged as any other, its copy kept or taken off.
TEST_P(ToolTest, TidiesUpWhateverTheCallerLeftItWith)
{
    struct Caller {
        const char* what;
        bool fullDrive;        // 16 KiB for an image of 64 KiB
        bool sigtermBlocked;   // and sent during the copy
        std::string command;   // "{T}" is the tool's command line
        std::string out;       // "{C}" is the copying line
        std::string inErr;     // a part of standard error, or empty for none
        bool lands;
        bool twoBoards = false;  // a second one at BOARD2, "{C2}" its copying line
        bool scpNeverStarts = false;
        // What scp does before it copies: wait a moment, so that head has gone (or
        // the signal came) before the copy, and perhaps print something.
        std::string scpFirst = "sleep 0.5";
    };
    const std::string failed = "copy failed: scp exited with status 1\n";
    // A reader that takes nothing for 8 seconds; the tool is stopped 1.5 seconds in.
    const std::string stalledReader =
        "{ {T} & echo $! >tool.pid; wait $!; echo \"status $?\" >status; } | sleep 8 &\n"
        "sleep 1.5; kill -TERM \"$(cat tool.pid)\"\n"
        "for i in $(seq 60); do [ -s status ] && break; sleep 0.05; done\n"
        "cat status 2>/dev/null || echo 'the stopped run still waits to pass on what scp printed'";
    const std::vector<Caller> rows = {
        {"output into a pipe whose reader has gone, onto a full drive", true, false,
         "{T} | head -n 1\necho \"status ${PIPESTATUS[0]}\"", "{C}status 255\n", "write: Broken pipe\n", false},
        // What scp prints is passed on by the tool, and judged as the tool's own.
        {"scp's own line into a pipe whose reader has gone", false, false,
         "{T} | head -n 1\necho \"status ${PIPESTATUS[0]}\"", "{C}status 255\n", "write: Broken pipe\n", false, false,
         false, "sleep 0.5; echo 'a word from scp'"},
        {"scp's output into a reader that takes nothing, and a stop", false, false, stalledReader, "status 143\n", "",
         false, false, false, "sleep 0.5; head -c 300000 /dev/zero | tr '\\0' x"},
        {"SIGTERM blocked, and sent during the copy", false, true,
         "{T} & sleep 0.2; kill -TERM $!; wait $!; echo \"status $?\"", "{C}status 0\n", "", true},
        {"standard input closed, onto a full drive", true, false, "{T} <&-\necho \"status $?\"",
         "{C}" + failed + "status 255\n", "No space left on device", false},
        {"standard input closed", false, false, "{T} <&-\necho \"status $?\"", "{C}status 0\n", "", true},
        {"standard output closed", false, false, "{T} >&-\necho \"status $?\"", "status 0\n", "", true},
        {"standard error closed, onto a full drive", true, false, "{T} 2>&-\necho \"status $?\"",
         "{C}" + failed + "status 255\n", "", false},
        // The lines of --list and --all are checked as a single run's are.
        // The copying line that cannot be written stops the run before the copy.
        {"output into a full disk", false, false, "{T} >/dev/full\necho \"status $?\"", "status 255\n",
         "write: No space left on device\n", false, false, true},
        {"--list into a full disk", false, false, "{T} --list >/dev/full\necho \"status $?\"", "status 255\n",
         "write: No space left on device\n", false},
        {"--list into a pipe whose reader has gone", false, false,
         "{ sleep 0.3; {T} --list; echo \"status $?\" >status; } | true\ncat status", "status 255\n",
         "write: Broken pipe\n", false},
        {"--all: the last line into a pipe whose reader has gone", false, false,
         "{T} --all | head -n 2\necho \"status ${PIPESTATUS[0]}\"", "{C}{C2}status 255\n", "write: Broken pipe\n",
         true, true},
    };
    for (const Caller& row : rows) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::string board = sandbox.addDrive("mnt/BOARD", "mirelto-drive", row.fullDrive ? "16k" : "64m");
        std::string secondBoard = row.twoBoards ? sandbox.addDrive("mnt/BOARD2") : "";
        std::string image = imageBytes("app.bin");
        while (row.fullDrive && image.size() < (64 << 10)) {
            image += image;
        }
        sandbox.writeFile(sandbox.workPath("app.bin"), image);
        std::string scpStarted = sandbox.path("scp-started");
        sandbox.wrapScp("echo started >'" + scpStarted + "'; " + row.scpFirst + "; exec \"$REAL_SCP\" \"$@\"");
        if (row.sigtermBlocked) {
            sandbox.blockSignal(SIGTERM);
        }
        std::string script = sandbox.path("caller.sh");
        sandbox.writeFile(script, expandPlaces(row.command, {{"{T}", std::string("'") + binary() + "' -I app.bin -O BOARD"}}) +
                                      "\n");
        sandbox.endWithin(20000);
        ToolRun run = sandbox.run("/bin/bash", {script});
        EXPECT_EQ(run.out, expandPlaces(row.out, {{"{C2}", announcement("app.bin", secondBoard)},
                                                  {"{C}", announcement("app.bin", board)}}))
            << run.err;
        if (row.inErr.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(row.inErr), std::string::npos) << run.err;
        }
        if (row.lands) {
            expectLandedOnlyOn(sandbox, 1, 0, "app.bin");
        } else {
            EXPECT_TRUE(sandbox.landedFiles(0).empty()) << "the partial copy stayed";
        }
        if (row.scpNeverStarts) {
            EXPECT_EQ(readFile(scpStarted), "") << "scp started, and the image went onto the board";
        }
    }
}

// Several boards of one kind on a hub (--all): every matching drive gets the image
// at once, each judged as a single run judges its board; each later line names its
// board's directory, and a last line says how many have the image. --list shows
// the matching drives in the mount table's order.
TEST_P(ToolTest, FlashesEveryMatchingBoard)
{
    constexpr int kMatchesShown = 1024;
    const std::string failure = "the new image failed its check: the old one still runs";
    struct Hub {
        const char* what;
        std::vector<std::string> arguments;  // after -I app.bin (if given)
        bool withSource;
        std::string afterCopy;               // in the background; "{2}" is the third board's directory
        int exitCode;
        std::string out;                     // "{0}" to "{3}": the drives, "{C}": the copying lines for 0 to 2
        std::vector<bool> lands;             // on each of the four drives
        bool withoutCp = false;              // scp alone on the search path
        bool stacked = false;                // a second drive mounted over the first board's
        std::string landsAs = "app.bin";     // the copy's name there
        int moreBoards = 0;                  // boards after the four drives, at "{M}" in out
        std::string scp = "";                // the shell body of an scp in front of the real one, if any; "{OUT}"
                                             // and "{ERR}" are the files of the tool's standard output and error
    };
    const std::string copying = "copying app.bin to {0}\ncopying app.bin to {1}\ncopying app.bin to {2}\n";
    // A --list line's fields after the directory, for a drive without a USB device.
    const std::string kNoDevice = "\t-\t-\t-\n";
    const std::vector<Hub> rows = {
        {"three boards and a stick", {"-O", "MIRELTO-BOARD", "--all"}, true, "", 0, copying + "3 of 3 boards flashed\n",
         {true, true, true, false}},
        {"one full board among three", {"-O", "MIRELTO-BOARD", "--all"}, true, "", 255,
         copying + "{1}: copy failed: scp exited with status 1\n2 of 3 boards flashed; failed: {1}\n",
         {true, false, true, false}},
        // A board's run that a signal ended has failed as one that said so.
        {"two boards' runs killed", {"-O", "MIRELTO-BOARD", "--all"}, true, "", 255,
         copying + "1 of 3 boards flashed; failed: {1}, {2}\n", {true, false, false, false}, false, false, "app.bin", 0,
         "case \"$*\" in *MIRELTO-BOARD/*|*MIRELTO-BOARD2/*) kill -KILL $PPID; exit 1;; esac\n"
         "exec \"$REAL_SCP\" \"$@\""},
        // Each board's lines are passed on as they come, while every board still runs,
        // and also those of a board that ends after the last one: the last board says
        // a word, and fails once that word has been passed on; the others go on only
        // once its failure has been passed on, the first one to fail too.
        {"the last board speaks and fails first, the first one after it", {"-O", "MIRELTO-BOARD", "--all"}, true, "",
         255,
         copying + "{2}: copy failed: scp exited with status 1\n{0}: copy failed: scp exited with status 1\n"
                   "1 of 3 boards flashed; failed: {0}, {2}\n",
         {false, true, false, false}, false, false, "app.bin", 0,
         "awaitLine() {\n  tries=0; until grep -q \"$1\" \"$2\"; do\n"
         "    tries=$((tries + 1)); [ $tries -lt $4 ] || { echo \"$3\"; return; }; sleep 0.01\n  done\n}\n"
         "case \"$*\" in\n"
         "*MIRELTO-BOARD2/*) echo 'a word from the last board' >&2\n"
         "  awaitLine 'MIRELTO-BOARD2: a word from the last board' '{ERR}' 'its word was not passed on while it ran' 300\n"
         "  exit 1;;\n"
         "*) awaitLine 'MIRELTO-BOARD2: copy failed' '{OUT}' \"the last board's failure was not passed on\" 800;;\n"
         "esac\n"
         "case \"$*\" in *MIRELTO-BOARD1/*) exit 1;; esac\nexec \"$REAL_SCP\" \"$@\""},
        {"one board named whole", {"-O", "MIRELTO-BOARD1/", "--all"}, true, "", 0, "copying app.bin to {0}\n",
         {true, false, false, false}},
        {"one board named by its whole directory", {"-O", "{1}", "--all"}, true, "", 0, "copying app.bin to {1}\n",
         {false, true, false, false}},
        {"the list of a board named by its whole directory", {"-O", "{1}", "--list"}, false, "", 0, "{1}" + kNoDevice,
         {false, false, false, false}},
        {"three boards, the copy named by --name", {"-O", "MIRELTO-BOARD", "--all", "--name", "fw.bin"}, true, "", 0,
         copying + "3 of 3 boards flashed\n", {true, true, true, false}, false, false, "fw.bin"},
        {"one board by --all, the copy named by --name", {"-O", "MIRELTO-BOARD1/", "--all", "--name=fw.bin"}, true, "",
         0, "copying app.bin to {0}\n", {true, false, false, false}, false, false, "fw.bin"},
        {"no board", {"-O", "NO-SUCH-BOARD", "--all"}, true, "", 255,
         "NO-SUCH-BOARD not found. please ensure the device is correctly connected\n", {false, false, false, false}},
        {"one board of three reports a failure", {"-O", "MIRELTO-BOARD", "--all", "--verdict", "2"}, true,
         "sleep 0.3; echo '" + failure + "' >'{2}/FAIL.TXT'", 255,
         copying + "{2}: the board reports: " + failure + "\n2 of 3 boards flashed; failed: {2}\n",
         {true, true, true, false}},
        // With several boards a drive at a board's directory with a number may be any
        // board: a board whose drive goes hears only its own directory.
        {"a board's drive goes, and a drive with a report shows at its directory with a number",
         {"-O", "MIRELTO-BOARD", "--all", "--verdict", "2"}, true,
         "sleep 0.3; umount -l '{2}'; mkdir -p '{2}.staged' '{2}3'; mount -t tmpfs back-drive '{2}.staged'; echo '" +
             failure + "' >'{2}.staged/FAIL.TXT'; mount --move '{2}.staged' '{2}3'",
         0, copying + "3 of 3 boards flashed\n", {true, true, false, false}},
        // Each board's cp would read its own piece of the pipe.
        {"a pipe as the source", {"-I", "app.fifo", "-O", "MIRELTO-BOARD", "--all"}, false, "", 255,
         "app.fifo is not a regular file, and --all reads the source once for each board: write it to a file and give "
         "that: nothing was copied\n",
         {false, false, false, false}},
        // What every board needs is checked once, before any board's run starts.
        {"a missing source", {"-I", "missing.bin", "-O", "MIRELTO-BOARD", "--all"}, false, "", 255,
         "missing.bin: No such file or directory: nothing was copied\n", {false, false, false, false}},
        {"a directory as the source", {"-I", ".", "-O", "MIRELTO-BOARD", "--all"}, false, "", 255,
         ". is a directory, not a file: nothing was copied\n", {false, false, false, false}},
        {"no cp on the search path", {"-O", "MIRELTO-BOARD", "--all"}, true, "", 255,
         "cp was not found on the search path; on Debian it comes with coreutils\n", {false, false, false, false},
         true},
        // Two drives at one directory are one board: the one on top, listed last.
        {"a drive mounted over a board's", {"-O", "MIRELTO-BOARD", "--all"}, true, "", 0,
         "copying app.bin to {1}\ncopying app.bin to {2}\ncopying app.bin to {0}\n3 of 3 boards flashed\n",
         {true, true, true, false}, false, true},
        {"the list of a drive mounted over a board's", {"-O", "MIRELTO-BOARD", "--list"}, false, "", 0,
         "{1}" + kNoDevice + "{2}" + kNoDevice + "{0}" + kNoDevice, {false, false, false, false}, false, true},
        // The list shows every match; one run flashes at most 32 boards.
        {"the list of 40 boards", {"-O", "MIRELTO-BOARD", "--list"}, false, "", 0, "{0}" + kNoDevice + "{1}" + kNoDevice + "{2}" + kNoDevice + "{M}",
         {false, false, false, false}, false, false, "app.bin", 37},
        {"the list of more than it shows", {"-O", "MIRELTO-BOARD", "--list"}, false, "", 255,
         "{0}" + kNoDevice + "{1}" + kNoDevice + "{2}" + kNoDevice + "{M}more mount directories match MIRELTO-BOARD than one list shows (1024): the others were left "
         "out\n",
         {false, false, false, false}, false, false, "app.bin", 1022},
        {"32 boards", {"-O", "MIRELTO-BOARD", "--all"}, true, "", 0, copying + "{MC}32 of 32 boards flashed\n",
         {true, true, true, false}, false, false, "app.bin", 29},
        {"40 boards", {"-O", "MIRELTO-BOARD", "--all"}, true, "", 255,
         "more boards match MIRELTO-BOARD than one run flashes (32): nothing was copied\n",
         {false, false, false, false}, false, false, "app.bin", 37},
        {"the list, in the mount table's order", {"-O", "MIRELTO-BOARD", "--list"}, false, "", 0, "{0}" + kNoDevice + "{1}" + kNoDevice + "{2}" + kNoDevice,
         {false, false, false, false}},
        {"the list of a name with a slash", {"-O", "MIRELTO-BOARD/", "--list"}, false, "", 0, "{1}" + kNoDevice,
         {false, false, false, false}},
        {"the list of no board", {"-O", "NO-SUCH-BOARD", "--list"}, false, "", 255,
         "NO-SUCH-BOARD not found. please ensure the device is correctly connected\n", {false, false, false, false}},
    };
    for (const Hub& row : rows) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        // Mounted in this order, so that the table's order is not the names' order.
        bool full = std::string(row.what) == "one full board among three";
        std::vector<std::string> drives = {
            sandbox.addDrive("media/ana/MIRELTO-BOARD1"),
            sandbox.addDrive("media/ana/MIRELTO-BOARD", "mirelto-drive", full ? "16k" : "64m"),
            sandbox.addDrive("media/ana/STICK"),
            sandbox.addDrive("media/ana/MIRELTO-BOARD2"),
        };
        std::string more;
        std::string moreCopying;
        for (int board = 0; board < row.moreBoards; ++board) {
            std::string drive = sandbox.addDrive("media/ana/MIRELTO-BOARD-" + std::to_string(board), "mirelto-drive",
                                                 "1m");
            // The list shows the first 1024.
            more += board < kMatchesShown - 3 ? drive + kNoDevice : "";
            moreCopying += "copying app.bin to " + drive + "\n";
        }
        // The boards in the table's order, then the stick.
        std::vector<std::string> places = {drives[0], drives[1], drives[3], drives[2]};
        std::string image = imageBytes("app.bin");
        while (image.size() < (64 << 10)) {
            image += image;
        }
        sandbox.writeFile(sandbox.workPath("app.bin"), image);
        std::vector<std::string> arguments;
        if (row.withSource) {
            arguments = {"-I", "app.bin"};
        }
        for (const std::string& argument : row.arguments) {
            arguments.push_back(expandPlaces(argument, {{"{1}", places[1]}}));
        }
        if (std::find(arguments.begin(), arguments.end(), "app.fifo") != arguments.end()) {
            ASSERT_EQ(mkfifo(sandbox.workPath("app.fifo").c_str(), 0644), 0);
            // One writer, as a <(gunzip -c ...) has: every reader that opened it meanwhile shares its stream.
            sandbox.addBackground("{ sleep 1; cat '" + sandbox.workPath("app.bin") + "'; } >'" +
                                  sandbox.workPath("app.fifo") + "'");
        }
        if (!row.afterCopy.empty()) {
            sandbox.addBackground("while [ ! -e '" + places[2] + "/app.bin' ]; do sleep 0.01; done; " +
                                  expandPlaces(row.afterCopy, {{"{2}", places[2]}}));
        }
        if (row.stacked) {
            sandbox.addSetup("mount -t tmpfs mirelto-upper-drive '" + places[0] + "'");
        }
        if (!row.scp.empty()) {
            sandbox.wrapScp(expandPlaces(row.scp, {{"{OUT}", sandbox.path("out")}, {"{ERR}", sandbox.path("err")}}));
        }
        if (row.withoutCp) {
            std::string bin = sandbox.path("scp-only");
            mkdir(bin.c_str(), 0755);
            ASSERT_EQ(symlink(realScp().c_str(), (bin + "/scp").c_str()), 0);
            sandbox.setSearchPath(bin);
        }
        ToolRun run = sandbox.run(binary(), arguments);
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_EQ(run.out, expandPlaces(row.out, {{"{0}", places[0]}, {"{1}", places[1]}, {"{2}", places[2]},
                                                  {"{3}", places[3]}, {"{MC}", moreCopying}, {"{M}", more}}));
        // The drives in the order added: BOARD1, BOARD, STICK, BOARD2.
        std::vector<std::size_t> added = {0, 1, 3, 2};
        for (std::size_t place = 0; place < places.size(); ++place) {
            SCOPED_TRACE(places[place]);
            std::size_t index = added[place];
            std::vector<std::string> landed = sandbox.landedFiles(index);
            bool copied = std::find(landed.begin(), landed.end(), row.landsAs) != landed.end();
            EXPECT_EQ(copied, row.lands[place]);
            EXPECT_TRUE(!copied || sandbox.landedFile(index, row.landsAs) == image);
        }
    }
}

// --all --wait: boards on a hub show their drives one after another; the copies
// start a second after the last has appeared, not later.
TEST_P(ToolTest, StartsEveryBoardsCopyASecondAfterTheLastBoardAppeared)
{
    Sandbox sandbox;
    std::string first = sandbox.path("media/ana/MIRELTO-BOARD");
    std::string second = sandbox.path("media/ana/MIRELTO-BOARD1");
    std::string appeared = sandbox.path("appeared");
    std::string started = sandbox.path("scp-started");
    sandbox.addBackground("mkdir -p '" + first + "' '" + second + "'; sleep 0.5; mount -t tmpfs first-drive '" + first +
                          "'; sleep 0.2; mount -t tmpfs second-drive '" + second + "' && date +%s%N >'" + appeared +
                          "'");
    sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
    sandbox.wrapScp("date +%s%N >>'" + started + "'\n" + kCopy);
    sandbox.endWithin(20000);
    ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--all", "--wait", "10"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out, announcement("app.bin", first) + announcement("app.bin", second) + "2 of 2 boards flashed\n");
    long long lastAppeared = std::atoll(readFile(appeared).c_str()) / 1000000;
    long long firstCopy = std::atoll(readFile(started).c_str()) / 1000000;
    ASSERT_GT(lastAppeared, 0);
    ASSERT_GT(firstCopy, 0);
    EXPECT_GE(firstCopy - lastAppeared, 950) << "the copies started before a quiet second";
    EXPECT_LE(firstCopy - lastAppeared, 1500) << "the quiet second was not counted from the last board's appearance";
}

// A stop while several boards are flashed stops every copy and takes every copy off
// the boards whose runs it stopped before the image was there; those that have it
// (waiting for their verdict) keep it. The last line names them, and the run ends
// by the signal.
TEST_P(ToolTest, StopsEveryBoardsCopy)
{
    struct Stop {
        const char* what;
        std::vector<std::string> more;  // after -I app.bin -O MIRELTO-BOARD --all
        std::string scpAfterCopy;       // the wrapper's shell lines after the copy
        int quietMilliseconds;          // from every copy on its board to the stop
        std::string lastLine;           // "{0}" to "{2}": the boards
        std::vector<bool> lands;
    };
    const std::vector<Stop> rows = {
        {"every board in its copy", {}, "sleep 5", 0, "stopped: 0 of 3 boards have the image\n", {false, false, false}},
        // The quick two wait for their verdict when the stop comes; the slow one is still in scp.
        {"two boards waiting for the verdict, one in its copy", {"--verdict", "20"},
         "case \"$*\" in *MIRELTO-BOARD1/*) sleep 5;; esac", 1000,
         "stopped: 2 of 3 boards have the image: {0}, {2}\n", {true, false, true}},
    };
    for (const Stop& row : rows) {
    SCOPED_TRACE(row.what);
    Sandbox sandbox;
    std::vector<std::string> boards = {sandbox.addDrive("media/ana/MIRELTO-BOARD"),
                                       sandbox.addDrive("media/ana/MIRELTO-BOARD1"),
                                       sandbox.addDrive("media/ana/MIRELTO-BOARD2")};
    sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
    // Each copy is on its board when the stop comes; a slow one's scp has not yet ended.
    sandbox.wrapScp(kCopy + row.scpAfterCopy);
    sandbox.whileToolRuns(
        [&](pid_t tool) {
            for (int tries = 0; tries < 500; ++tries) {
                bool all = true;
                for (const std::string& board : boards) {
                    all = all && access((board + "/app.bin").c_str(), F_OK) == 0;
                }
                if (all) {
                    break;
                }
                usleep(10000);
            }
            usleep(static_cast<useconds_t>(row.quietMilliseconds) * 1000);
            kill(tool, SIGTERM);
        },
        nullptr);
    std::vector<std::string> arguments = {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--all"};
    arguments.insert(arguments.end(), row.more.begin(), row.more.end());
    ToolRun run = sandbox.run(binary(), arguments);
    EXPECT_EQ(run.exitCode, 128 + SIGTERM);
    EXPECT_EQ(run.out, announcement("app.bin", boards[0]) + announcement("app.bin", boards[1]) +
                           announcement("app.bin", boards[2]) +
                           expandPlaces(row.lastLine, {{"{0}", boards[0]}, {"{1}", boards[1]}, {"{2}", boards[2]}}));
    for (std::size_t index = 0; index < boards.size(); ++index) {
        EXPECT_EQ(!sandbox.landedFiles(index).empty(), row.lands[index]) << boards[index];
    }
    }
}

// A stop while the run waits for the board's verdict: the image was delivered, and
// stays; the run ends by the signal at once, whether the board's drive stays or has
// gone (and the wait has only the mount table to watch).
TEST_P(ToolTest, KeepsTheImageWhenStoppedWhileWaitingForTheVerdict)
{
    for (bool driveGoes : {false, true}) {
        SCOPED_TRACE(driveGoes ? "the board's drive has gone" : "the board's drive stays");
        Sandbox sandbox;
        std::string board = sandbox.addDrive("media/ana/MIRELTO-BOARD");
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        if (driveGoes) {
            sandbox.addBackground("while [ ! -e '" + board + "/app.bin' ]; do sleep 0.01; done; sleep 0.1; umount -l '" +
                                  board + "'");
        }
        sandbox.whileToolRuns(
            [&](pid_t tool) {
                for (int tries = 0; tries < 500 && access((board + "/app.bin").c_str(), F_OK) != 0; ++tries) {
                    usleep(10000);
                }
                usleep(300000);
                kill(tool, SIGTERM);
            },
            nullptr);
        ToolRun run = sandbox.run(binary(), {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--verdict", "20"});
        EXPECT_EQ(run.exitCode, 128 + SIGTERM);
        EXPECT_LT(run.milliseconds, 8000) << "the stop did not end the wait for the verdict";
        EXPECT_EQ(run.out, announcement("app.bin", board));
        if (!driveGoes) {
            expectLandedOnlyOn(sandbox, 1, 0, "app.bin");
        }
    }
}

// What the copy needs and lacks is said in the tool's own words before scp starts:
// cp, which scp runs for a local copy, missing from the search path; a source that
// the user may not read.
TEST_P(ToolTest, SaysWhatTheCopyLacks)
{
    for (bool unreadable : {false, true}) {
        SCOPED_TRACE(unreadable ? "an unreadable source" : "no cp on the search path");
        if (unreadable && geteuid() != 0) {
            GTEST_SKIP() << "running the tool as another user needs root";
        }
        Sandbox sandbox;
        std::string board = sandbox.addDrive("mnt/BOARD");
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        std::string tool = binary();
        if (unreadable) {
            chmod(sandbox.workPath("app.bin").c_str(), 0600);
            chmod(board.c_str(), 0777);
            tool = runAsNobody(sandbox);
        } else {
            std::string bin = sandbox.path("scp-only");
            mkdir(bin.c_str(), 0755);
            ASSERT_EQ(symlink(realScp().c_str(), (bin + "/scp").c_str()), 0);
            sandbox.setSearchPath(bin);
        }
        ToolRun run = sandbox.run(tool, {"-I", "app.bin", "-O", "BOARD"});
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_EQ(run.out, announcement("app.bin", board) +
                               (unreadable ? "app.bin: Permission denied: nothing was copied\n"
                                           : "cp was not found on the search path; on Debian it comes with coreutils\n"));
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(sandbox.landedFiles(0).empty());
    }

    // A drive that the tool may not enter cannot be held: nothing is copied onto it.
    if (geteuid() == 0) {
        Sandbox sandbox;
        std::string board = sandbox.addDrive("mnt/BOARD");
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        chmod(sandbox.workPath("app.bin").c_str(), 0644);
        std::string tool = runAsNobody(sandbox);
        chmod(sandbox.path("mnt").c_str(), 0700);
        ToolRun run = sandbox.run(tool, {"-I", "app.bin", "-O", "BOARD"});
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_EQ(run.out, announcement("app.bin", board));
        EXPECT_EQ(run.err, macos() ? "statfs: Permission denied\n" : "open: Permission denied\n");
    }

    // The search path as the system reads it: unset, it is /bin:/usr/bin; an empty
    // entry is the working directory; a file that may not be run is not found.
    struct SearchPath {
        const char* what;
        std::string path;  // "{B}": a folder of the test's own, "" for no PATH at all
        bool copies;
    };
    const std::vector<SearchPath> searchPaths = {
        {"no PATH at all", "", true},
        {"scp and cp in the working directory, named by an empty entry", "{B}:", true},
        {"a scp that may not be run", "{B}", false},
    };
    for (const SearchPath& row : searchPaths) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::string board = sandbox.addDrive("mnt/BOARD");
        sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
        std::string bin = sandbox.path("own-bin");
        mkdir(bin.c_str(), 0755);
        // Where PATH is unset, scp and cp are the system's alone.
        if (!row.path.empty()) {
            std::string programs = row.copies ? sandbox.workPath("") : bin + "/";
            ASSERT_EQ(symlink(realScp().c_str(), (programs + "scp").c_str()), 0);
            ASSERT_EQ(symlink("/bin/cp", (programs + "cp").c_str()), 0);
        }
        ToolRun run;
        if (row.path.empty()) {
            run = sandbox.run("/usr/bin/env", {"-u", "PATH", binary(), "-I", "app.bin", "-O", "BOARD"});
        } else {
            if (!row.copies) {
                ASSERT_EQ(unlink((bin + "/scp").c_str()), 0);
                sandbox.writeFile(bin + "/scp", "#!/bin/sh\nexit 0\n");
                chmod((bin + "/scp").c_str(), 0644);
            }
            sandbox.setSearchPath(expandPlaces(row.path, {{"{B}", bin}}));
            run = sandbox.run(binary(), {"-I", "app.bin", "-O", "BOARD"});
        }
        EXPECT_EQ(run.exitCode, row.copies ? 0 : 255);
        EXPECT_EQ(run.out, announcement("app.bin", board) +
                               (row.copies ? "" : "scp was not found on the search path; on Debian it comes with "
                                                  "openssh-client\n"));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(sandbox.landedFiles(0).size(), row.copies ? 1u : 0u);
    }
}

// A drop box: a drive that its user may write into but not list (mode 0333).
TEST_P(ToolTest, CopiesOntoADriveThatMayNotBeListed)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "running the tool as another user needs root";
    }
    Sandbox sandbox;
    std::string board = sandbox.addDrive("mnt/BOARD");
    sandbox.addSetup("chmod 0333 '" + board + "'");
    sandbox.writeFile(sandbox.workPath("app.bin"), imageBytes("app.bin"));
    chmod(sandbox.workPath("app.bin").c_str(), 0644);
    std::string tool = runAsNobody(sandbox);
    ToolRun run = sandbox.run(tool, {"-I", "app.bin", "-O", "BOARD"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, announcement("app.bin", board));
    EXPECT_EQ(run.err, "");
    expectLandedOnlyOn(sandbox, 1, 0, "app.bin");
}

INSTANTIATE_TEST_SUITE_P(Builds, ToolTest, testing::ValuesIn(toolBuilds()), BuildName());

} // namespace
