// Preloaded into the tool by some tests, to make something happen at a moment that
// a test cannot otherwise hit:
//   MIRELTO_TEST_AFTER_LISTING   shell commands run once, as soon as the tool has
//                                read the mount table (its endmntent), the
//                                MIRELTO_TEST_AFTER_LISTING_NTH time (the first
//                                when unset);
//   MIRELTO_TEST_MOUNT_AFTER_LISTING  a directory at which the tool itself mounts a
//                                tmpfs at that moment: no process is started, so
//                                no SIGCHLD wakes the tool;
//   MIRELTO_TEST_BEFORE_SPAWN    shell commands run once, just before the tool
//                                starts scp (its posix_spawnp);
//   MIRELTO_TEST_STATX_ENOSYS    when set, statx fails with ENOSYS in the tool (not
//                                in what it starts), as on kernels before 5.8 or
//                                under a seccomp profile that lacks it;
//   MIRELTO_TEST_OPENAT2_ENOSYS  when set, openat2 fails with ENOSYS, as on kernels
//                                before 5.6;
//   MIRELTO_TEST_NO_DIRECT_READ  when set, O_DIRECT cannot be set on a file, as on
//                                a file system that cannot read past its cache;
//   MIRELTO_TEST_DIRECT_READ_EINVAL  when set, a read of a file opened O_DIRECT
//                                fails with EINVAL;
//   MIRELTO_TEST_PROC_MOUNTS_EACCES  when set, /proc/mounts (and it alone) cannot
//                                be opened: EACCES, as under a security module;
//   MIRELTO_TEST_WALL_CLOCK_STEP SECONDS: half a second after the tool started, the
//                                time of day (gettimeofday, time, CLOCK_REALTIME)
//                                steps by that many seconds, as at the first NTP
//                                answer on a host without a clock of its own.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mntent.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

// Taken from the environment as the tool starts, so that scp and cp never see it.
bool takeSwitch(const char* variable)
{
    bool set = std::getenv(variable) != nullptr;
    unsetenv(variable);
    return set;
}

const bool statxFails = takeSwitch("MIRELTO_TEST_STATX_ENOSYS");
const bool openat2Fails = takeSwitch("MIRELTO_TEST_OPENAT2_ENOSYS");
const bool noDirectRead = takeSwitch("MIRELTO_TEST_NO_DIRECT_READ");
const bool directReadFails = takeSwitch("MIRELTO_TEST_DIRECT_READ_EINVAL");

long long takeNumber(const char* variable)
{
    const char* value = std::getenv(variable);
    long long number = value == nullptr ? 0 : std::atoll(value);
    unsetenv(variable);
    return number;
}

using RealClock = int (*)(clockid_t, timespec*);

RealClock realClock()
{
    static RealClock real = reinterpret_cast<RealClock>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

long long monotonicMilliseconds()
{
    timespec now = {};
    realClock()(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const long long wallClockStep = takeNumber("MIRELTO_TEST_WALL_CLOCK_STEP");
const long long startedAt = monotonicMilliseconds();

// What the time of day is off by now.
long long wallClockOffset()
{
    return wallClockStep != 0 && monotonicMilliseconds() - startedAt >= 500 ? wallClockStep : 0;
}

using RealFcntl = int (*)(int, int, ...);

int realFcntl(const char* name, int descriptor, int command, void* argument)
{
    static RealFcntl real = reinterpret_cast<RealFcntl>(dlsym(RTLD_NEXT, name));
    return real(descriptor, command, argument);
}

int hookedFcntl(const char* name, int descriptor, int command, void* argument)
{
    if (noDirectRead && command == F_SETFL && (reinterpret_cast<long>(argument) & O_DIRECT) != 0) {
        errno = EINVAL;
        return -1;
    }
    return realFcntl(name, descriptor, command, argument);
}

void runOnce(const char* variable)
{
    const char* commands = std::getenv(variable);
    if (commands == nullptr) {
        return;
    }
    std::string copy = commands;
    unsetenv(variable);
    int ignored = std::system(copy.c_str());
    (void)ignored;
}

} // namespace

const long long listingToAct = takeNumber("MIRELTO_TEST_AFTER_LISTING_NTH");
const bool procMountsRefused = takeSwitch("MIRELTO_TEST_PROC_MOUNTS_EACCES");

extern "C" FILE* setmntent(const char* path, const char* mode)
{
    using Real = FILE* (*)(const char*, const char*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setmntent"));
    if (procMountsRefused && std::strcmp(path, "/proc/mounts") == 0) {
        errno = EACCES;
        return nullptr;
    }
    return real(path, mode);
}

extern "C" int endmntent(FILE* stream)
{
    using Real = int (*)(FILE*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "endmntent"));
    static long long listings = 0;
    int result = real(stream);
    if (++listings >= listingToAct) {
        runOnce("MIRELTO_TEST_AFTER_LISTING");
        static std::string mountAt = std::getenv("MIRELTO_TEST_MOUNT_AFTER_LISTING") != nullptr
                                         ? std::getenv("MIRELTO_TEST_MOUNT_AFTER_LISTING")
                                         : "";
        if (!mountAt.empty()) {
            unsetenv("MIRELTO_TEST_MOUNT_AFTER_LISTING");
            mount("late-drive", mountAt.c_str(), "tmpfs", 0, nullptr);
            mountAt.clear();
        }
    }
    return result;
}

extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    using Real = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                         char* const[], char* const[]);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "posix_spawnp"));
    runOnce("MIRELTO_TEST_BEFORE_SPAWN");
    return real(pid, file, actions, attributes, argv, envp);
}

extern "C" int statx(int directory, const char* path, int flags, unsigned int mask, struct statx* about)
{
    using Real = int (*)(int, const char*, int, unsigned int, struct statx*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "statx"));
    if (statxFails) {
        errno = ENOSYS;
        return -1;
    }
    return real(directory, path, flags, mask, about);
}

extern "C" long syscall(long number, ...)
{
    using Real = long (*)(long, ...);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "syscall"));
    va_list arguments;
    va_start(arguments, number);
    long values[6];
    for (long& value : values) {
        value = va_arg(arguments, long);
    }
    va_end(arguments);
    if (openat2Fails && number == SYS_openat2) {
        errno = ENOSYS;
        return -1;
    }
    return real(number, values[0], values[1], values[2], values[3], values[4], values[5]);
}

extern "C" int fcntl(int descriptor, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return hookedFcntl("fcntl", descriptor, command, argument);
}

extern "C" int fcntl64(int descriptor, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return hookedFcntl("fcntl64", descriptor, command, argument);
}

extern "C" ssize_t pread(int descriptor, void* buffer, size_t count, off_t offset)
{
    using Real = ssize_t (*)(int, void*, size_t, off_t);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pread"));
    if (directReadFails && (realFcntl("fcntl", descriptor, F_GETFL, nullptr) & O_DIRECT) != 0) {
        errno = EINVAL;
        return -1;
    }
    return real(descriptor, buffer, count, offset);
}

extern "C" ssize_t pread64(int descriptor, void* buffer, size_t count, off_t offset)
{
    return pread(descriptor, buffer, count, offset);
}

extern "C" int clock_gettime(clockid_t clock, timespec* now)
{
    int result = realClock()(clock, now);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        now->tv_sec += wallClockOffset();
    }
    return result;
}

extern "C" int gettimeofday(timeval* now, void* zone)
{
    using Real = int (*)(timeval*, void*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gettimeofday"));
    int result = real(now, zone);
    if (result == 0) {
        now->tv_sec += wallClockOffset();
    }
    return result;
}

extern "C" time_t time(time_t* now)
{
    timespec precise = {};
    clock_gettime(CLOCK_REALTIME, &precise);
    if (now != nullptr) {
        *now = precise.tv_sec;
    }
    return precise.tv_sec;
}
