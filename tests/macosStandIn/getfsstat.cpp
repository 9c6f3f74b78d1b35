#include <sys/mount.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mntent.h>
#include <unistd.h>

namespace macosStandIn {

namespace {

// Room for a source and a mount directory of PATH_MAX - 1 bytes each, every byte
// escaped, so that each mount directory is read whole as the real call yields it.
char lineBuffer[2 * 4 * PATH_MAX + 2];

int environmentNumber(const char* name, int otherwise)
{
    const char* value = std::getenv(name);
    return value == nullptr ? otherwise : std::atoi(value);
}

// How many file systems the count leaves out, as if they were mounted between the
// count and the fill, and on how many counts (every one when unset).
int uncountedNow()
{
    static int countCalls = 0;
    ++countCalls;
    int uncounted = environmentNumber("MIRELTO_STANDIN_UNCOUNTED", 0);
    int calls = environmentNumber("MIRELTO_STANDIN_UNCOUNTED_CALLS", INT_MAX);
    return countCalls <= calls ? uncounted : 0;
}

} // namespace

int getfsstat(struct statfs* buf, int bufsize, int /*flags*/)
{
    FILE* table = setmntent("/proc/mounts", "r");
    if (table == nullptr) {
        return -1;
    }
    int capacity = buf == nullptr ? 0 : bufsize / static_cast<int>(sizeof(struct statfs));
    int count = 0;
    mntent entry;
    while (getmntent_r(table, &entry, lineBuffer, sizeof lineBuffer) != nullptr) {
        if (buf != nullptr) {
            if (count == capacity) {
                break;
            }
            std::snprintf(buf[count].f_mntonname, sizeof buf[count].f_mntonname, "%s", entry.mnt_dir);
        }
        ++count;
    }
    endmntent(table);
    if (buf == nullptr) {
        int uncounted = uncountedNow();
        return count > uncounted ? count - uncounted : 0;
    }
    return count;
}

} // namespace macosStandIn

// The build links the macOS tool with --wrap=fcntl: its fcntl calls come here.
// Linux has no full flush; the stand-in writes the file out with fsync instead and
// notes each request, with the path of the file, in the file named by
// MIRELTO_STANDIN_FULLFSYNC_LOG.
extern "C" int __real_fcntl(int fd, int command, ...);

extern "C" int __wrap_fcntl(int fd, int command, ...)
{
    va_list rest;
    va_start(rest, command);
    void* argument = va_arg(rest, void*);
    va_end(rest);
    if (command != F_FULLFSYNC) {
        return __real_fcntl(fd, command, argument);
    }
    if (const char* logPath = std::getenv("MIRELTO_STANDIN_FULLFSYNC_LOG")) {
        char link[64];
        char path[PATH_MAX] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t length = readlink(link, path, sizeof path - 1);
        if (FILE* log = std::fopen(logPath, "a")) {
            std::fprintf(log, "%.*s\n", length < 0 ? 0 : static_cast<int>(length), path);
            std::fclose(log);
        }
    }
    return fsync(fd);
}
