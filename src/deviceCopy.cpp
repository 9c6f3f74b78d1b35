#include "deviceCopy.h"

#include "mirelto.h"
#include "mountLookup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char** environ;

namespace {

// "./" in front of a path of at most 255 bytes.
using OperandField = char[kPathFieldSize + 2];

// scp reads an operand as host:path when a colon comes before the first slash, and
// as an option when it starts with a dash; "./" in front keeps such a relative path
// a local file.
void makeOperandLocal(const char* path, OperandField& operand)
{
    const char* colon = std::strchr(path, ':');
    const char* slash = std::strchr(path, '/');
    bool readAsHost = colon != nullptr && (slash == nullptr || colon < slash);
    bool needsPrefix = path[0] != '/' && (path[0] == '-' || readAsHost);
    std::snprintf(operand, sizeof operand, "%s%s", needsPrefix ? "./" : "", path);
}

const char* lastPathComponent(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// Runs scp and returns 0 when it ran and exited with status 0.
int runScp(const char* sourceOperand, const char* targetOperand)
{
    char scpName[] = "scp";
    char endOfOptions[] = "--";
    char* arguments[] = {scpName, endOfOptions, const_cast<char*>(sourceOperand),
                         const_cast<char*>(targetOperand), nullptr};
    pid_t child = 0;
    int spawnError = posix_spawnp(&child, scpName, nullptr, nullptr, arguments, environ);
    if (spawnError != 0) {
        errno = spawnError;
        std::perror("scp");
        return -1;
    }
    int waitStatus = 0;
    while (waitpid(child, &waitStatus, 0) < 0) {
        if (errno != EINTR) {
            std::perror("waitpid");
            return -1;
        }
    }
    if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) {
        return 0;
    }
    if (WIFSIGNALED(waitStatus)) {
        std::printf("copy failed: scp ended by signal %d\n", WTERMSIG(waitStatus));
    } else {
        std::printf("copy failed: scp exited with status %d\n", WEXITSTATUS(waitStatus));
    }
    return -1;
}

} // namespace

int copyToDevice(const char* sourcePath, const char* mountPoint)
{
    std::printf("copying %s to %s\n", sourcePath, mountPoint);
    // The announcement must come before anything that scp prints into the same pipe or log.
    std::fflush(stdout);

    OperandField sourceOperand;
    OperandField targetOperand;
    makeOperandLocal(sourcePath, sourceOperand);
    makeOperandLocal(mountPoint, targetOperand);
    if (runScp(sourceOperand, targetOperand) != 0) {
        return -1;
    }
    return flushDevice(mountPoint, lastPathComponent(sourcePath));
}
