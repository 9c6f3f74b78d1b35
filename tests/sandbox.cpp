/*
 * Runs a build of the tool in a mount namespace of its own and brings back its output, status,
 * timings and the files left on its drives. The add functions only record drives and shell
 * commands; run() acts on them. It forks a keeper, which enters the namespace, mounts, runs the
 * setup, forks the tool, waits for it, copies the drives' files and cleans up. Since the keeper is
 * a separate process, its results return as files under the sandbox's root directory, which run()
 * reads after the keeper has ended.
 */
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

const std::vector<ToolBuild>& toolBuilds()
{
    static const std::vector<ToolBuild> builds = {
        {"linux", MIRELTO_BINARY, false},
        {"macos", MIRELTO_MACOS_BINARY, true},
    };
    return builds;
}

// A file that cannot be opened reads as an empty string. run() relies on this: no problem file or
// deadline file means that nothing went wrong there.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

namespace {

// Searches the PATH of the test's own process, not searchPath_, so it finds the real program even
// after a wrapper of the same name has been made.
std::string onSearchPath(const std::string& program)
{
    const char* searchPath = std::getenv("PATH");
    std::istringstream directories(searchPath ? searchPath : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        std::string candidate = directory + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "/usr/bin/" + program;
}

} // namespace

std::string realScp()
{
    return onSearchPath("scp");
}

namespace {

bool writeProcFile(const char* path, const std::string& content)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0) {
        return false;
    }
    // The content goes out in one write, because the kernel takes an ID mapping only as a whole; a
    // short write counts as a failure.
    bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    return written;
}

// Gives the calling process a mount table of its own, detached from the host's.
// Returns an empty string, or why it could not.
std::string enterPrivateMountNamespace()
{
    if (unshare(CLONE_NEWNS) != 0) {
        std::string asRoot = std::strerror(errno);
        // The IDs are read before the second unshare: in a new user namespace without a mapping,
        // getuid and getgid no longer give the caller's own.
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return "no private mount namespace: unshare(CLONE_NEWNS): " + asRoot +
                   "; unshare(CLONE_NEWUSER|CLONE_NEWNS): " + std::strerror(errno);
        }
        // An unprivileged process may write gid_map only after setgroups is denied. The mapping
        // makes the caller root inside: for user 1000 the line is "0 1000 1", one ID from 1000 on
        // shown as 0.
        if (!writeProcFile("/proc/self/setgroups", "deny") ||
            !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return std::string("no private mount namespace: user namespace mapping failed: ") +
                   std::strerror(errno);
        }
    }
    // A new namespace can still pass mounts on to the one it was copied from. Making the whole
    // tree private stops that, and lets the setup use mount --move.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("no private mount namespace: making / private: ") + std::strerror(errno);
    }
    return "";
}

void makeDirectories(const std::string& path)
{
    // Makes each prefix in turn: "/tmp/a/b" gives "/tmp", "/tmp/a", then the whole path, when find
    // returns npos. Errors are ignored, as the upper directories usually exist already.
    for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos) {
            break;
        }
    }
}

void copyTopLevelFiles(const std::string& from, const std::string& to)
{
    // The target is made first, so a drive that cannot be opened still leaves an empty folder.
    makeDirectories(to);
    DIR* directory = opendir(from.c_str());
    if (directory == nullptr) {
        return;
    }
    while (dirent* entry = readdir(directory)) {
        std::string source = from + "/" + entry->d_name;
        struct stat info;
        if (stat(source.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            std::ifstream in(source, std::ios::binary);
            std::ofstream out(to + "/" + entry->d_name, std::ios::binary);
            out << in.rdbuf();
        }
    }
    closedir(directory);
}

[[noreturn]] void failInChild(const std::string& reportPath, const std::string& why)
{
    std::ofstream(reportPath) << why;
    // _exit skips destructors, which matters in a forked child: its copy of the Sandbox would
    // otherwise delete the root directory that the parent still has to read.
    _exit(3);
}

// "/proc/mounts" is the reading process's own "/proc/PID/mounts". Covering that one
// file with a socket (which no one can open) leaves the rest of /proc in place.
void hideMountTableOf(pid_t process, const std::string& problemPath)
{
    std::string socketPath = problemPath + ".socket";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        failInChild(problemPath, std::string("making a socket: ") + std::strerror(errno));
    }
    std::string table = "/proc/" + std::to_string(process) + "/mounts";
    if (mount(socketPath.c_str(), table.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        failInChild(problemPath, "covering " + table + ": " + std::strerror(errno));
    }
    // Closing the descriptor leaves the socket's file and the bind mount over the table in place.
    close(listener);
}

// Killing a process hands its own children to this subreaper, so one pass is not enough. With A
// the parent of B, the first round kills A, the second finds and kills B, and the third finds no
// child and returns. Ended children are reaped before the list is read, so that they do not count
// as running.
void endAllChildren()
{
    std::string children = "/proc/self/task/" + std::to_string(getpid()) + "/children";
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::istringstream running(readFile(children));
        bool any = false;
        for (pid_t child; running >> child;) {
            kill(child, SIGKILL);
            any = true;
        }
        if (!any) {
            return;
        }
        waitpid(-1, nullptr, 0);
    }
}

} // namespace

// Tries the namespace and a tmpfs mount in a forked child, because unsharing cannot be undone and
// would change the test process itself. The answer is kept for later calls; an empty string means
// that both worked.
const std::string& namespaceProblem()
{
    static const std::string problem = [] {
        int report[2];
        if (pipe(report) != 0) {
            return std::string("pipe failed");
        }
        pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            std::string why = enterPrivateMountNamespace();
            if (why.empty() && mount("mirelto-probe", "/tmp", "tmpfs", 0, nullptr) != 0) {
                why = std::string("no tmpfs mount in a private namespace: ") + std::strerror(errno);
            }
            ssize_t ignored = write(report[1], why.data(), why.size());
            (void)ignored;
            _exit(0);
        }
        // Without this close the parent would hold a write end itself, and the read loop below
        // would never see the end of the pipe.
        close(report[1]);
        std::string why;
        char buffer[512];
        for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) {
            why.append(buffer, static_cast<std::size_t>(got));
        }
        close(report[0]);
        waitpid(child, nullptr, 0);
        return why;
    }();
    return problem;
}

Sandbox::Sandbox()
{
    char pattern[] = "/tmp/mirelto-test-XXXXXX";
    root_ = mkdtemp(pattern);
    makeDirectories(path("work"));
    const char* searchPath = std::getenv("PATH");
    searchPath_ = searchPath ? searchPath : "/usr/bin:/bin";
}

Sandbox::~Sandbox()
{
    // The run's mounts belong to the keeper's namespace, so here the drive directories are just
    // plain folders.
    std::string command = "rm -rf '" + root_ + "'";
    int ignored = std::system(command.c_str());
    (void)ignored;
}

std::string Sandbox::path(const std::string& relative) const
{
    return root_ + "/" + relative;
}

void Sandbox::writeFile(const std::string& absolutePath, const std::string& content) const
{
    std::ofstream(absolutePath, std::ios::binary) << content;
}

std::string Sandbox::addDrive(const std::string& relative, const std::string& deviceName, const std::string& size)
{
    std::string mountDirectory = path(relative);
    makeDirectories(mountDirectory);
    // drives_, deviceNames_ and tmpfsSizes_ run in parallel, and a drive's index in them is its
    // number in landedFiles(). Every function that adds a drive must push to all three. An empty
    // size tells run() not to mount a tmpfs, since the setup mounts something else there.
    drives_.push_back(mountDirectory);
    deviceNames_.push_back(deviceName);
    tmpfsSizes_.push_back(size);
    return mountDirectory;
}

// imageFile goes into the script as it is, so the caller quotes it. The script leaves the device's
// name in $loop for commands that follow, and ends with status 1 if the mount fails, which fails
// the setup.
std::string loopMountCommands(const std::string& imageFile, const std::string& mountDirectory,
                              const std::string& mountOptions)
{
    // Detaching a device that is in use only marks it to go with its last user.
    std::string options = mountOptions.empty() ? "" : "-o " + mountOptions + " ";
    return "loop=$(losetup --find --show " + imageFile + ")\nmount -t ext2 " + options + "\"$loop\" '" + mountDirectory +
           "' || { losetup -d \"$loop\"; exit 1; }\nlosetup -d \"$loop\"";
}

std::string Sandbox::emulatedBoardProblem()
{
    if (std::string(MIRELTO_EMULATED_BOARD).empty()) {
        return "no emulated board: libfuse3 was not found when the tests were built";
    }
    if (geteuid() != 0) {
        return "no emulated board: loop devices need root";
    }
    return "";
}

// The setup starts the board program in the background, waits up to about five seconds for its
// disk file, and mounts that through a loop device. The store is a tmpfs that vanishes with the
// namespace, so the teardown copies the board's report out of it. The first board uses
// "board-store" and "board-report", the second "board-store-1" and "board-report-1".
std::string Sandbox::addEmulatedBoard(const std::string& relative, const std::string& imagePath,
                                      const std::string& mode, long long rate, const std::string& mountOptions)
{
    std::string mountDirectory = path(relative);
    // Each board has a store of its own; the first one's also holds the processes to end.
    std::string suffix = emulatedBoards_ == 0 ? "" : "-" + std::to_string(emulatedBoards_);
    ++emulatedBoards_;
    std::string store = path("board-store" + suffix);
    makeDirectories(mountDirectory);
    makeDirectories(store);
    // The process IDs of every board go to this first store, whatever the board's own suffix.
    makeDirectories(path("board-store"));
    drives_.push_back(mountDirectory);
    deviceNames_.push_back("");
    tmpfsSizes_.push_back("");
    // The file system's image and the board's report live on a tmpfs of the run's own.
    addSetup("set -e; store='" + store + "'\n"
             "mount -t tmpfs -o size=64m mirelto-board-store \"$store\"; mkdir \"$store/fuse\"\n"
             "truncate -s 8m \"$store/filesystem\"; mkfs.ext2 -q -F -b 4096 \"$store/filesystem\"\n"
             "'" MIRELTO_EMULATED_BOARD "' \"$store/filesystem\" '" + imagePath + "' " + mode + " \"$store/report\" " +
             std::to_string(rate) + " \"$store/fuse\" -o fsname=mirelto-board >\"$store/log\" 2>&1 &\n"
             "echo $! >> '" + path("board-store") + "/pids'\n"
             "tries=0; while [ ! -e \"$store/fuse/disk\" ]; do\n"
             "  tries=$((tries + 1)); [ $tries -lt 250 ] || { cat \"$store/log\" >&2; exit 1; }; sleep 0.02\n"
             "done\n" +
             loopMountCommands("\"$store/fuse/disk\"", mountDirectory, mountOptions) +
             // A slow board takes its writes in pieces, as a USB drive does (at most
             // 120 KiB a request), not in one: each piece shows as it lands.
             (rate > 0 ? "\necho 64 > \"/sys/block/${loop##*/}/queue/max_sectors_kb\"" : ""));
    // The drive goes first, so that the board program meets nothing but its last writes.
    teardown_ += "umount -l '" + mountDirectory + "' 2>/dev/null\ncp '" + store + "/report' '" +
                 path("board-report" + suffix) + "' 2>/dev/null\n";
    return mountDirectory;
}

std::string Sandbox::addUsbDrive(const std::string& relative, const UsbFixture& device,
                                 const std::string& fillContent)
{
    std::string mountDirectory = path(relative);
    makeDirectories(mountDirectory);
    drives_.push_back(mountDirectory);
    deviceNames_.push_back("");
    tmpfsSizes_.push_back("");
    addSetup(usbDriveLater(relative, device, fillContent));
    return mountDirectory;
}

// Returns the mount commands without adding them to the setup or the drive to the list, so a
// caller can run them at a moment of its own. Files on such a drive are not copied to the landed
// folders unless its directory was also added as a drive.
std::string Sandbox::usbDriveLater(const std::string& relative, const UsbFixture& device,
                                   const std::string& fillContent)
{
    makeDirectories(path("usb-store"));
    return usbDriveCommands(path("usb-store"), path(relative), device, fillContent);
}

std::string Sandbox::addHangingDrive(const std::string& relative, const std::string& hangAt)
{
    std::string mountDirectory = path(relative);
    std::string store = path("board-store");
    makeDirectories(mountDirectory);
    makeDirectories(store);
    drives_.push_back(mountDirectory);
    deviceNames_.push_back("");
    tmpfsSizes_.push_back("");
    // Reading a drive that hangs would block the keeper, so this turns the copying off for all
    // drives of the sandbox, not just this one; landedFiles() is then empty.
    leaveDrivesUnread_ = true;
    addSetup("'" MIRELTO_HANGING_DRIVE "' " + hangAt + " '" + path("hanging") + "' '" + mountDirectory +
             "' -s -f -o fsname=mirelto-hanging >'" + store + "/hanging.log' 2>&1 &\n"
             "echo $! >> '" + store + "/pids'\n"
             "tries=0; until mountpoint -q '" + mountDirectory + "'; do\n"
             "  tries=$((tries + 1)); [ $tries -lt 250 ] || { cat '" + store + "/hanging.log' >&2; exit 1; }; sleep 0.02\n"
             "done");
    return mountDirectory;
}

bool Sandbox::hangingDriveHung() const
{
    return access(path("hanging.hung").c_str(), F_OK) == 0;
}

void Sandbox::addBackground(const std::string& shellCommands)
{
    std::string store = path("board-store");
    makeDirectories(store);
    // The subshell's process ID is saved because the teardown kills what the pids file lists.
    // Being part of the setup, the commands start before the tool does.
    addSetup("( " + shellCommands + " ) >/dev/null 2>&1 &\necho $! >> '" + store + "/pids'");
}

// The wrapper sets the named variable to the real program's path and then runs the body, so a body
// of exec "$REAL_CP" "$@" passes a cp call straight through.
void Sandbox::wrapProgram(const std::string& program, const std::string& variable, const std::string& shellBody)
{
    std::string real = onSearchPath(program);
    makeDirectories(path("bin"));
    std::string wrapper = path("bin/" + program);
    writeFile(wrapper, "#!/bin/sh\n" + variable + "='" + real + "'\n" + shellBody + "\n");
    chmod(wrapper.c_str(), 0755);
    // The bin folder goes in front only once, however many programs are wrapped.
    if (searchPath_.compare(0, path("bin:").size(), path("bin:")) != 0) {
        searchPath_ = path("bin") + ":" + searchPath_;
    }
}

void Sandbox::wrapScp(const std::string& shellBody)
{
    wrapProgram("scp", "REAL_SCP", shellBody);
}

void Sandbox::wrapCp(const std::string& shellBody)
{
    wrapProgram("cp", "REAL_CP", shellBody);
}

void Sandbox::preloadTestHooks()
{
    setEnvironment("LD_PRELOAD", MIRELTO_TEST_HOOKS);
    // A sanitized tool wants its runtime first among the libraries; the hooks come first.
    setEnvironment("ASAN_OPTIONS", "verify_asan_link_order=0");
}

void Sandbox::runAs(uid_t uid, gid_t gid)
{
    dropPrivileges_ = true;
    uid_ = uid;
    gid_ = gid;
    // mkdtemp makes the root directory for its owner alone; another user could not enter it to
    // reach the work folder or the drives.
    chmod(root_.c_str(), 0755);
}

void Sandbox::setEnvironment(const std::string& name, const std::string& value)
{
    // These reach only the tool, not the setup's shell commands. They are applied in order and
    // after PATH, so a later value for the same name replaces an earlier one.
    environment_.emplace_back(name, value);
}

// An exit code of -1 means that the sandbox itself failed, with the reason in the error text, and
// -2 that the tool passed its deadline. Codes 120 to 123 can come from the forked child before the
// tool's program has started: 120 for its files or work folder, 121 for execv, 123 for dropping
// privileges.
ToolRun Sandbox::run(const std::string& binary, const std::vector<std::string>& arguments)
{
    std::string outPath = path("out");
    std::string errPath = path("err");
    std::string statusPath = path("status");
    std::string problemPath = path("problem");
    // A sandbox can run more than once, and a problem or deadline file left from before would be
    // taken for this run's.
    for (const std::string& stale :
         {outPath, errPath, statusPath, problemPath, path("took"), path("cpu"), path("deadline")}) {
        unlink(stale.c_str());
    }
    std::string command = "rm -rf '" + path("landed") + "'";
    if (std::system(command.c_str()) != 0) {
        return {-1, "", "could not clear landed files", 0};
    }

    pid_t keeper = fork();
    if (keeper == 0) {
        // Everything below happens in the namespace; its mounts vanish with it.
        std::string why = enterPrivateMountNamespace();
        if (!why.empty()) {
            failInChild(problemPath, why);
        }
        // What the setup leaves running in the background becomes this process's child.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        for (std::size_t index = 0; index < drives_.size(); ++index) {
            std::string options = "size=" + tmpfsSizes_[index];
            if (!tmpfsSizes_[index].empty() &&
                mount(deviceNames_[index].c_str(), drives_[index].c_str(), "tmpfs", 0, options.c_str()) != 0) {
                failInChild(problemPath, "mounting " + drives_[index] + ": " + std::strerror(errno));
            }
        }
        // Runs after the tmpfs mounts, so setup commands can fill or move those drives. All of
        // them run as one shell script, so variables carry over from one to the next.
        if (!setup_.empty() && std::system(setup_.c_str()) != 0) {
            failInChild(problemPath, "setup failed: " + setup_);
        }
        int startTool[2];
        if (pipe(startTool) != 0) {
            failInChild(problemPath, "pipe failed");
        }
        std::fflush(nullptr);
        timespec startedAt = {};
        // The clock starts after the setup, so a slow setup counts neither towards the deadline
        // nor in the time taken.
        clock_gettime(CLOCK_MONOTONIC, &startedAt);
        pid_t tool = fork();
        if (tool == 0) {
            // Wait until the keeper has hidden this process's mount table.
            char go = 0;
            // The child drops its own write end so that, if the keeper fails first, the read
            // returns 0 and the child exits instead of waiting for ever.
            close(startTool[1]);
            if (read(startTool[0], &go, 1) != 1) {
                _exit(122);
            }
            // The output files are opened before privileges are dropped, so the tool can write to
            // them even as a user who could not create them.
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0 || chdir(path("work").c_str()) != 0) {
                _exit(120);
            }
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            // The tool gets the three standard streams and nothing else.
            for (int extra : {in, out, err, startTool[0]}) {
                close(extra);
            }
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(binary.c_str()));
            for (const std::string& argument : arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);
            setenv("PATH", searchPath_.c_str(), 1);
            for (const auto& variable : environment_) {
                setenv(variable.first.c_str(), variable.second.c_str(), 1);
            }
            // A caller's ignored signals would carry over; the tool starts as from a shell.
            for (int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGTSTP}) {
                signal(signalNumber, SIG_DFL);
            }
            // Ignored signals and the signal mask both survive execv, so what is set here is what
            // the tool starts with. SIG_SETMASK also clears signals that the caller had blocked.
            for (int signalNumber : ignoredSignals_) {
                signal(signalNumber, SIG_IGN);
            }
            sigset_t blocked;
            sigemptyset(&blocked);
            for (int signalNumber : blockedSignals_) {
                sigaddset(&blocked, signalNumber);
            }
            sigprocmask(SIG_SETMASK, &blocked, nullptr);
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups.
            if (dropPrivileges_ && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) {
                _exit(123);
            }
            execv(binary.c_str(), argv.data());
            _exit(121);
        }
        close(startTool[0]);
        if (hideMountTable_) {
            hideMountTableOf(tool, problemPath);
        }
        if (write(startTool[1], "g", 1) != 1) {
            failInChild(problemPath, "could not start the tool");
        }
        close(startTool[1]);
        // Both callbacks run in the keeper, inside the namespace, so what they store in memory is
        // lost to the test. The deadline is not checked until this one returns.
        if (toolStarted_) {
            toolStarted_(tool);
        }
        // Orphans of the run are reaped as they end, as init does. A tool that has
        // not ended by the run's deadline is killed, and the run says so.
        int status = 0;
        bool killed = false;
        for (pid_t ended = 0; ended != tool;) {
            int endedStatus = 0;
            rusage usage = {};
            // WNOHANG gives 0 while nothing has ended; only then does the loop sleep 5 ms and look
            // at the deadline. Another child's ID just sends it round again. After a kill it goes
            // on until the tool itself is reaped.
            ended = wait4(-1, &endedStatus, WNOHANG, &usage);
            if (ended == tool) {
                status = endedStatus;
                // User and system time in milliseconds, including children that the tool waited
                // for. 1 s plus 250000 and 50000 microseconds gives 1000 + 300 = 1300.
                std::ofstream(path("cpu")) << (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                                                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
            } else if (ended < 0 && errno != EINTR) {
                break;
            } else if (ended == 0) {
                usleep(5000);
                timespec now = {};
                clock_gettime(CLOCK_MONOTONIC, &now);
                // The nanosecond part may be negative and still adds up: from 5.9 s to 7.1 s is
                // 2000 - 800 = 1200 ms.
                long long running = (now.tv_sec - startedAt.tv_sec) * 1000 + (now.tv_nsec - startedAt.tv_nsec) / 1000000;
                if (!killed && running > deadlineMilliseconds_) {
                    kill(tool, SIGKILL);
                    killed = true;
                    std::ofstream(path("deadline")) << "the tool had not ended after " << deadlineMilliseconds_ << " ms";
                }
            }
        }
        timespec endedAt = {};
        clock_gettime(CLOCK_MONOTONIC, &endedAt);
        std::ofstream(path("took")) << (endedAt.tv_sec - startedAt.tv_sec) * 1000 +
                                           (endedAt.tv_nsec - startedAt.tv_nsec) / 1000000;
        if (toolEnded_) {
            toolEnded_();
        }
        // A death by signal is shown as a shell shows it: SIGKILL, 9, gives 137.
        int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The files must be copied while the mounts exist, so before the teardown and the end of
        // the namespace.
        for (std::size_t index = 0; index < drives_.size() && !leaveDrivesUnread_; ++index) {
            copyTopLevelFiles(drives_[index], path("landed/" + std::to_string(index)));
        }
        // Whatever the setup left running would keep the namespace alive.
        std::string pids = path("board-store/pids");
        // The kill comes last, after the commands that unmount the boards and save their reports.
        // It is added to the keeper's copy of teardown_, so it does not pile up over several runs.
        teardown_ += "[ ! -e '" + pids + "' ] || kill $(cat '" + pids + "') 2>/dev/null\n";
        int ignored = std::system(teardown_.c_str());
        (void)ignored;
        // They were orphaned to this process, and so is anything that the tool left
        // running: end them all, for the namespace lasts as long as any of them.
        endAllChildren();
        // Written as the last step, so a missing status tells run() that the keeper did not get to
        // its end.
        std::ofstream(statusPath) << exitCode;
        _exit(0);
    }
    int keeperStatus = 0;
    while (waitpid(keeper, &keeperStatus, 0) < 0 && errno == EINTR) {
    }
    std::string problem = readFile(problemPath);
    if (!problem.empty()) {
        return {-1, "", "sandbox: " + problem, 0};
    }
    std::string exitCode = readFile(statusPath);
    std::string deadline = readFile(path("deadline"));
    if (!deadline.empty()) {
        // The output up to the kill is kept, to show how far the tool got.
        return {-2, readFile(outPath), "sandbox: " + deadline + "\n" + readFile(errPath), -1};
    }
    if (exitCode.empty()) {
        return {-1, "", "sandbox: no status from the run", 0};
    }
    return {std::atoi(exitCode.c_str()), readFile(outPath), readFile(errPath), std::atoll(readFile(path("took")).c_str()),
            std::atoll(readFile(path("cpu")).c_str())};
}

std::string Sandbox::readFileAt(const std::string& path)
{
    return readFile(path);
}

std::vector<std::string> Sandbox::landedFiles(std::size_t index) const
{
    std::vector<std::string> names;
    DIR* directory = opendir(path("landed/" + std::to_string(index)).c_str());
    if (directory == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(directory);
    // readdir gives names in no fixed order; sorting lets a test compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string Sandbox::landedFile(std::size_t index, const std::string& name) const
{
    // A missing file and an empty one both read as an empty string; landedFiles() tells them
    // apart.
    return readFile(path("landed/" + std::to_string(index) + "/" + name));
}
