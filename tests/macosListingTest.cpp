// What only the macOS tool does: its listing when file systems are mounted while it
// lists them, and the full flush of the copy. Run against the stand-in, which can
// answer the count with fewer file systems than the fill then finds.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

class MacosToolTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!namespaceProblem().empty()) {
            GTEST_SKIP() << namespaceProblem();
        }
    }
};

struct GrowingTable {
    const char* what;
    std::string uncounted;       // file systems that each count leaves out
    std::string uncountedCalls;  // on how many counts; empty: every one
    int exitCode;
    bool found;
};

const std::vector<GrowingTable> kGrowingTables = {
    {"one more than counted", "1", "", 0, true},
    {"more than the spare records, once", "17", "1", 0, true},
    {"more than the spare records, on every try", "17", "", 1, false},
};

TEST_F(MacosToolTest, FindsTheBoardWhileTheTableGrows)
{
    for (const GrowingTable& row : kGrowingTables) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::string board = sandbox.addDrive("mnt/BOARD");
        sandbox.writeFile(sandbox.workPath("app.bin"), "image");
        sandbox.setEnvironment("MIRELTO_STANDIN_UNCOUNTED", row.uncounted);
        if (!row.uncountedCalls.empty()) {
            sandbox.setEnvironment("MIRELTO_STANDIN_UNCOUNTED_CALLS", row.uncountedCalls);
        }
        ToolRun run = sandbox.run(MIRELTO_MACOS_BINARY, {"-I", "app.bin", "-O", "BOARD"});
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_EQ(run.out, row.found ? "copying app.bin to " + board + "\n"
                                     : "the mounted file systems kept changing while they were listed; please try "
                                       "again\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(sandbox.landedFile(0, "app.bin"), row.found ? "image" : "");
    }
}

TEST_F(MacosToolTest, AsksTheDeviceToWriteOutItsCacheForTheCopy)
{
    Sandbox sandbox;
    std::string board = sandbox.addDrive("mnt/BOARD");
    sandbox.writeFile(sandbox.workPath("app.bin"), "image");
    std::string log = sandbox.path("full-flushes");
    sandbox.setEnvironment("MIRELTO_STANDIN_FULLFSYNC_LOG", log);
    ToolRun run = sandbox.run(MIRELTO_MACOS_BINARY, {"-I", "app.bin", "-O", "BOARD"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(log), board + "/app.bin\n");
}

// File systems without a full flush refuse it with one of three errors; any other
// failure on a device that still answers is a failure of the copy. A device that
// is gone, its volume no longer mounted, is the board restarting on its image.
struct FullFlushFailure {
    const char* what;
    std::string error;  // errno
    int exitCode;
    std::string err;
    bool volumeGoes = false;  // the volume is unmounted as the full flush fails
};

const std::vector<FullFlushFailure> kFullFlushFailures = {
    {"not supported", std::to_string(ENOTSUP), 0, ""},
    {"not a request the file system knows", std::to_string(ENOTTY), 0, ""},
    {"not valid for the file system", std::to_string(EINVAL), 0, ""},
    {"a write error, the device answering", std::to_string(EIO), 255, "fcntl: Input/output error\n"},
    {"the device gone, its volume unmounted", std::to_string(ENXIO), 0, "", true},
};

TEST_F(MacosToolTest, WeighsAFailedFullFlush)
{
    for (const FullFlushFailure& row : kFullFlushFailures) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::string board = sandbox.addDrive("mnt/BOARD");
        sandbox.writeFile(sandbox.workPath("app.bin"), "image");
        sandbox.setEnvironment("MIRELTO_STANDIN_FULLFSYNC_ERRNO", row.error);
        if (row.volumeGoes) {
            sandbox.setEnvironment("MIRELTO_STANDIN_FULLFSYNC_UNMOUNTS", "1");
        }
        ToolRun run = sandbox.run(MIRELTO_MACOS_BINARY, {"-I", "app.bin", "-O", "BOARD"});
        EXPECT_EQ(run.exitCode, row.exitCode);
        // A failed write-out says what it leaves.
        EXPECT_EQ(run.out, "copying app.bin to " + board + "\n" +
                               (row.exitCode == 0 ? "" : "the image did not reach the board: flash it again\n"));
        EXPECT_EQ(run.err, row.err);
    }
}

} // namespace
