#include "descriptors.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where /dev/fd cannot be listed, every number below the limit is tried; a limit
// that the system does not tell is taken as this.
constexpr long kDescriptorsMost = 1L << 20;

long highestDescriptor()
{
    rlimit limit = {};
    bool told = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                limit.rlim_cur <= static_cast<rlim_t>(kDescriptorsMost);
    return (told ? static_cast<long>(limit.rlim_cur) : kDescriptorsMost) - 1;
}

bool isKept(int descriptor, const int* kept, int count)
{
    for (int index = 0; index < count; ++index) {
        if (kept[index] == descriptor) {
            return true;
        }
    }
    return false;
}

using DescriptorAction = void (*)(int descriptor, void* context);

// Calls act on every open descriptor above standard error but those kept: the ones
// that /dev/fd lists (Linux and macOS both have it: a few, where the limit may be
// a million), or every number below the limit.
void forEachDescriptorBut(const int* kept, int count, DescriptorAction act, void* context)
{
    constexpr int kFirst = STDERR_FILENO + 1;
    if (DIR* listing = opendir("/dev/fd")) {
        int own = dirfd(listing);
        while (dirent* entry = readdir(listing)) {
            char* end = nullptr;
            long descriptor = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && descriptor >= kFirst && descriptor != own &&
                !isKept(static_cast<int>(descriptor), kept, count)) {
                act(static_cast<int>(descriptor), context);
            }
        }
        closedir(listing);
        return;
    }
    for (long descriptor = kFirst, highest = highestDescriptor(); descriptor <= highest; ++descriptor) {
        if (!isKept(static_cast<int>(descriptor), kept, count)) {
            act(static_cast<int>(descriptor), context);
        }
    }
}

void closeOne(int descriptor, void* /*context*/)
{
    close(descriptor);
}

void keepOneFromExec(int descriptor, void* /*context*/)
{
    int flags = fcntl(descriptor, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
        fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
    }
}

struct FileSought {
    struct stat file;
    int descriptor;  // the one open on it, or -1
};

void noteIfSought(int descriptor, void* context)
{
    FileSought& sought = *static_cast<FileSought*>(context);
    struct stat open;
    if (fstat(descriptor, &open) == 0 && open.st_dev == sought.file.st_dev && open.st_ino == sought.file.st_ino) {
        sought.descriptor = descriptor;
    }
}

} // namespace

void keepInheritedFromExec(const char* keptPath)
{
    FileSought sought = {};
    sought.descriptor = -1;
    if (keptPath != nullptr && stat(keptPath, &sought.file) == 0) {
        forEachDescriptorBut(nullptr, 0, noteIfSought, &sought);
    }
    forEachDescriptorBut(&sought.descriptor, 1, keepOneFromExec, nullptr);
}

void closeAllBut(const int* kept, int count)
{
    forEachDescriptorBut(kept, count, closeOne, nullptr);
}
