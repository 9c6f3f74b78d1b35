// The least that a run which finds its board can do, for the benchmark to hold the
// tool against: one pass over the mount table with the C library's reader, the copy
// by scp, and sync -f of the drive.   foundFloor FILE PATTERN
#include <cstdio>
#include <cstring>
#include <mntent.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

extern char** environ;

static int runProgram(const char* program, char** arguments)
{
    pid_t child = 0;
    int status = 0;
    if (posix_spawnp(&child, program, nullptr, nullptr, arguments, environ) != 0 || waitpid(child, &status, 0) < 0) {
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        return 2;
    }
    FILE* table = setmntent("/proc/mounts", "r");
    if (table == nullptr) {
        return 1;
    }
    std::string found;
    while (mntent* entry = getmntent(table)) {
        if (std::strstr(entry->mnt_dir, argv[2]) != nullptr) {
            found = entry->mnt_dir;
        }
    }
    endmntent(table);
    if (found.empty()) {
        return 1;
    }
    std::string target = found + "/";
    char scp[] = "scp", endOfOptions[] = "--", sync[] = "sync", oneDrive[] = "-f";
    char* copy[] = {scp, endOfOptions, argv[1], &target[0], nullptr};
    char* flush[] = {sync, oneDrive, &found[0], nullptr};
    return runProgram("scp", copy) != 0 ? 1 : runProgram("sync", flush);
}
