// A scratch directory and a private mount namespace in which one run of the tool
// meets real mounted drives, as on a desktop with a board plugged in.
#pragma once

#include "usbFixture.h"

#include <functional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

// The two programs under test: the Linux tool and the macOS tool built on its stand-in.
struct ToolBuild {
    const char* name;
    const char* binary;
    bool macos;
};

const std::vector<ToolBuild>& toolBuilds();

inline void PrintTo(const ToolBuild& build, std::ostream* out)
{
    *out << build.name;
}

// Names a test parametrized by build after the build.
struct BuildName {
    template <typename ParamInfo>
    std::string operator()(const ParamInfo& build) const
    {
        return build.param.name;
    }
};

struct ToolRun {
    int exitCode;  // as the shell sees it; 128 + signal number for a killed tool
    std::string out;
    std::string err;
    long long milliseconds;  // from the tool's start to its end, so that a case can bound it
    // The processor time that the tool spent, its own and that of the children it
    // waited for, so that a case can tell a wait from a spin.
    long long cpuMilliseconds = 0;
};

// Empty when this process can make private mount namespaces, otherwise why not.
const std::string& namespaceProblem();

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Absolute path of a place under the sandbox's root.
    std::string path(const std::string& relative) const;
    // The directory the tool runs in; relative source paths are found here.
    std::string workPath(const std::string& relative) const { return path("work/" + relative); }
    void writeFile(const std::string& absolutePath, const std::string& content) const;

    // Mounts a fresh tmpfs of the given size at root/relative when the tool runs
    // (created if missing), with deviceName as its source; drives are mounted in the
    // order added. Returns the mount directory.
    std::string addDrive(const std::string& relative, const std::string& deviceName = "mirelto-drive",
                         const std::string& size = "64m");
    // Mounts an emulated board at root/relative when the tool runs: an ext2 drive on
    // a loop device over the board program's disk (see emulatedBoard), which knows
    // the image at imagePath and fails as mode says once it is flashed. rate, when
    // not 0, limits the board's writes to that many bytes a second; mountOptions,
    // when not empty, are the drive's mount options (such as "sync"). It counts as a
    // drive, after those added before it; several may be added. Returns the mount
    // directory.
    std::string addEmulatedBoard(const std::string& relative, const std::string& imagePath, const std::string& mode,
                                 long long rate = 0, const std::string& mountOptions = "");
    // Mounts an ext2 drive at root/relative on a loop device that a USB device of the
    // test's own holds (see usbFixture.h), in the order added, with what
    // fillContent puts into "$content". It counts as a drive. Root only.
    std::string addUsbDrive(const std::string& relative, const UsbFixture& device, const std::string& fillContent = "");
    // Shell commands that mount a USB drive in the same way later (from the
    // background, as a board that shows its drive again); not counted as a drive.
    std::string usbDriveLater(const std::string& relative, const UsbFixture& device,
                              const std::string& fillContent = "");
    // Mounts a drive at root/relative that stops answering once the copy has been
    // written, at the request hangAt (see hangingDrive). It counts as a drive, and
    // is left unread once the run is over. hangingDriveHung() tells whether it hung.
    std::string addHangingDrive(const std::string& relative, const std::string& hangAt);
    bool hangingDriveHung() const;
    // The name under which a drive that swaps put its new file, or empty.
    std::string hangingDriveSwapped() const { return readFileAt(path("hanging.swapped")); }
    // Empty when emulated boards can be had here, otherwise why not.
    static std::string emulatedBoardProblem();
    // What the board program last reported: "received N of M" and its state.
    std::string boardReport() const { return readFileAt(path("board-report")); }
    // The board's disk as the loop device sees it, for checks while it is mounted.
    std::string boardDisk() const { return path("board-store/fuse/disk"); }
    // Shell commands run in the namespace in the background after the setup; they
    // are stopped once the run is over.
    void addBackground(const std::string& shellCommands);
    // Shell commands run in the namespace after the drives are mounted.
    void addSetup(const std::string& shellCommands) { setup_ += shellCommands + "\n"; }
    // Leaves the drives unread once the run is over (landedFiles then sees nothing):
    // a drive that hangs would hold the read for as long as it hangs.
    void leaveDrivesUnread() { leaveDrivesUnread_ = true; }
    // Makes "/proc/mounts" impossible for the tool to open.
    void hideMountTable() { hideMountTable_ = true; }
    // Replaces the tool's search path.
    void setSearchPath(const std::string& searchPath) { searchPath_ = searchPath; }
    // A program called scp in front of the real one: shellBody runs with the
    // operands as "$@" and $REAL_SCP naming the real scp.
    void wrapScp(const std::string& shellBody);
    // The same for cp, which scp runs for a local copy: $REAL_CP names the real cp.
    void wrapCp(const std::string& shellBody);
    // Preloads the test hooks into the tool (see testHooks), with the variables
    // that set them.
    void preloadTestHooks();
    // Runs the tool as this user and group instead of the caller's; the sandbox's
    // files become readable to it.
    void runAs(uid_t uid, gid_t gid);
    // Starts the tool with this signal ignored, as a caller may leave it (nohup,
    // supervisors); every other signal starts with its default action.
    void ignoreSignal(int signalNumber) { ignoredSignals_.push_back(signalNumber); }
    // Starts the tool with this signal blocked, as some supervisors leave their mask.
    void blockSignal(int signalNumber) { blockedSignals_.push_back(signalNumber); }
    // Sets a variable in the tool's environment.
    void setEnvironment(const std::string& name, const std::string& value);
    // Runs in the namespace once the tool has started (given its process id), and
    // again once it has ended. Both run in a child process: they report through files.
    void whileToolRuns(std::function<void(pid_t tool)> started, std::function<void()> ended)
    {
        toolStarted_ = std::move(started);
        toolEnded_ = std::move(ended);
    }

    // Kills a tool that has not ended this long after its start; the run's exit code
    // is then -2, and its err says so. A minute unless set.
    void endWithin(long long milliseconds) { deadlineMilliseconds_ = milliseconds; }

    ToolRun run(const std::string& binary, const std::vector<std::string>& arguments);

    // What the last run left on drive number index (in order added): file names,
    // sorted, and one file's bytes.
    std::vector<std::string> landedFiles(std::size_t index) const;
    std::string landedFile(std::size_t index, const std::string& name) const;

private:
    static std::string readFileAt(const std::string& path);
    void wrapProgram(const std::string& program, const std::string& variable, const std::string& shellBody);
    std::string root_;
    std::vector<std::string> drives_;
    std::vector<std::string> deviceNames_;
    std::vector<std::string> tmpfsSizes_;  // empty for a drive that is not a tmpfs
    std::string setup_;
    std::string teardown_;
    bool hideMountTable_ = false;
    bool leaveDrivesUnread_ = false;
    std::string searchPath_;
    std::vector<int> ignoredSignals_;
    std::vector<int> blockedSignals_;
    int emulatedBoards_ = 0;
    long long deadlineMilliseconds_ = 60000;
    bool dropPrivileges_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::vector<std::pair<std::string, std::string>> environment_;
    std::function<void(pid_t)> toolStarted_;
    std::function<void()> toolEnded_;
};

std::string readFile(const std::string& path);
// Shell commands that mount the file system in imageFile (a shell word) at
// mountDirectory through a loop device of its own, which goes when the drive is
// unmounted. Unlike mount -o loop, they never look at the host's other loop
// devices, so one that no longer answers cannot hold up a test.
std::string loopMountCommands(const std::string& imageFile, const std::string& mountDirectory,
                              const std::string& mountOptions = "");
// Real scp's absolute path, found on this process's search path.
std::string realScp();
