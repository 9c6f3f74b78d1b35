#include <sys/mount.h>

#include <climits>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

// Linux's own, from the header that the stand-in's takes the place of.
extern "C" int umount2(const char* target, int flags);

namespace macosStandIn {

namespace {

constexpr int kLinuxDetach = 2;  // MNT_DETACH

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

// A mount's ID that is never used again (Linux 6.8): a volume's ID must not pass
// to the next volume mounted, as the plain mount ID does.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

// The volume's ID of the mount that holds descriptor: its unique mount ID where the
// kernel has one, else its plain one.
bool volumeOf(int descriptor, unsigned long long& volume)
{
    struct statx about;
    struct statx unique;
    if (statx(descriptor, "", AT_EMPTY_PATH, STATX_MNT_ID, &about) != 0 ||
        statx(descriptor, "", AT_EMPTY_PATH, STATX_MNT_ID_UNIQUE, &unique) != 0) {
        return false;
    }
    volume = (unique.stx_mask & STATX_MNT_ID_UNIQUE) != 0 ? unique.stx_mnt_id : about.stx_mnt_id;
    return true;
}

void setVolume(struct statfs& record, unsigned long long volume)
{
    record.f_fsid.val[0] = static_cast<int>(volume >> 32);
    record.f_fsid.val[1] = static_cast<int>(volume & 0xffffffffu);
}

// Fills buf with the mount that holds descriptor: its unique ID and its directory,
// read from the line of /proc/self/mountinfo that starts with its plain ID.
int describeMount(int descriptor, struct statfs* buf)
{
    struct statx about;
    unsigned long long volume = 0;
    if (statx(descriptor, "", AT_EMPTY_PATH, STATX_MNT_ID, &about) != 0 || !volumeOf(descriptor, volume)) {
        return -1;
    }
    FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) {
        return -1;
    }
    bool found = false;
    unsigned long long id = 0;
    char escaped[kMountDirectorySize * 4];
    while (!found && std::fgets(lineBuffer, sizeof lineBuffer, table) != nullptr) {
        found = std::sscanf(lineBuffer, "%llu %*u %*s %*s %4095s", &id, escaped) == 2 && id == about.stx_mnt_id;
    }
    std::fclose(table);
    if (!found) {
        errno = ENOENT;
        return -1;
    }
    setVolume(*buf, volume);
    buf->f_mntfromname[0] = '\0';
    std::size_t length = 0;
    for (const char* from = escaped; *from != '\0' && length + 1 < sizeof buf->f_mntonname; ++length) {
        unsigned int octal = 0;
        if (from[0] == '\\' && std::sscanf(from + 1, "%3o", &octal) == 1) {
            buf->f_mntonname[length] = static_cast<char>(octal);
            from += 4;
        } else {
            buf->f_mntonname[length] = *from++;
        }
    }
    buf->f_mntonname[length] = '\0';
    return 0;
}

} // namespace

int statfs(const char* path, struct statfs* buf)
{
    int descriptor = open(path, O_PATH | O_CLOEXEC);
    if (descriptor < 0) {
        return -1;
    }
    int result = describeMount(descriptor, buf);
    int error = errno;
    close(descriptor);
    errno = error;
    return result;
}

// With MIRELTO_STANDIN_FSTATFS_UNMOUNTS=1, the first look at the volume of a
// regular file (the copy, once scp has written it) unmounts that volume first, as
// the system does with the volume of a device pulled out between the open of a file
// and that look: the look then fails.
int fstatfs(int fd, struct statfs* buf)
{
    static bool unmounted = false;
    struct stat file;
    if (!unmounted && environmentNumber("MIRELTO_STANDIN_FSTATFS_UNMOUNTS", 0) == 1 && ::fstat(fd, &file) == 0 &&
        S_ISREG(file.st_mode) && describeMount(fd, buf) == 0) {
        unmounted = true;
        umount2(buf->f_mntonname, kLinuxDetach);
    }
    return describeMount(fd, buf);
}

int getfsstat(struct statfs* buf, int bufsize, int /*flags*/)
{
    FILE* table = setmntent("/proc/self/mounts", "r");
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
            std::snprintf(buf[count].f_mntfromname, sizeof buf[count].f_mntfromname, "%s", entry.mnt_fsname);
            // The volume mounted on top there (the stand-in cannot name one beneath another).
            unsigned long long volume = 0;
            int top = open(entry.mnt_dir, O_PATH | O_CLOEXEC);
            setVolume(buf[count], top >= 0 && volumeOf(top, volume) ? volume : 0);
            if (top >= 0) {
                close(top);
            }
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
// MIRELTO_STANDIN_FULLFSYNC_LOG. MIRELTO_STANDIN_FULLFSYNC_ERRNO=N makes every
// full flush fail with errno N; with MIRELTO_STANDIN_FULLFSYNC_UNMOUNTS=1 as well,
// the file's volume is unmounted first, as the system does with the volume of a
// device that has been pulled out. Turning the cache off for a file becomes a direct
// read, which goes to the device as the uncached read does.
extern "C" int __real_fcntl(int fd, int command, ...);

extern "C" int __wrap_fcntl(int fd, int command, ...)
{
    va_list rest;
    va_start(rest, command);
    void* argument = va_arg(rest, void*);
    va_end(rest);
    if (command == F_NOCACHE) {
        int flags = __real_fcntl(fd, F_GETFL);
        return flags < 0 ? -1 : __real_fcntl(fd, F_SETFL, flags | O_DIRECT);
    }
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
    int failure = macosStandIn::environmentNumber("MIRELTO_STANDIN_FULLFSYNC_ERRNO", 0);
    if (failure != 0) {
        struct statfs volume;
        if (macosStandIn::environmentNumber("MIRELTO_STANDIN_FULLFSYNC_UNMOUNTS", 0) == 1 &&
            macosStandIn::fstatfs(fd, &volume) == 0) {
            umount2(volume.f_mntonname, macosStandIn::kLinuxDetach);
        }
        errno = failure;
        return -1;
    }
    return fsync(fd);
}
