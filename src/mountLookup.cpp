#include "mountLookup.h"

#include <cstring>

void considerMountDirectory(MountMatch& match, const char* mountPattern, const char* mountDirectory)
{
    if (std::strstr(mountDirectory, mountPattern) == nullptr) {
        return;
    }
    match.found = true;
    std::size_t length = std::strlen(mountDirectory);
    // Never keep a shortened path: the copy would go somewhere else.
    match.mountPointTooLong = length > kPathFieldMaxLength;
    if (!match.mountPointTooLong) {
        std::memcpy(match.mountPoint, mountDirectory, length + 1);
    }
}

namespace {

struct SearchState {
    MountMatch* match;
    const char* mountPattern;
};

void visitMountDirectory(const char* mountDirectory, void* context)
{
    SearchState* search = static_cast<SearchState*>(context);
    considerMountDirectory(*search->match, search->mountPattern, mountDirectory);
}

} // namespace

MountMatch findMountPoint(const char* mountPattern)
{
    MountMatch match = {};
    SearchState search = {&match, mountPattern};
    listMountPoints(visitMountDirectory, &search);
    return match;
}

// The Linux listing and flush; the macOS build takes its own from mountLookupMacos.
#if !MIRELTO_MACOS_VARIANT

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mntent.h>
#include <unistd.h>

void listMountPoints(MountDirectoryVisitor visit, void* context)
{
    FILE* table = setmntent("/proc/mounts", "r");
    if (table == nullptr) {
        std::perror("setmntent");
        std::exit(1);
    }
    // A large table is read in a few big reads rather than one per 4 KiB.
    static char readBuffer[64 * 1024];
    std::setvbuf(table, readBuffer, _IOFBF, sizeof readBuffer);
    while (const mntent* entry = getmntent(table)) {
        visit(entry->mnt_dir, context);
    }
    endmntent(table);
}

int flushDevice(const char* mountPoint, const char* /*copiedFileName*/)
{
    int directory = open(mountPoint, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        if (errno == ENOENT) {
            return 0;
        }
        std::perror("open");
        return -1;
    }
    int status = 0;
    if (syncfs(directory) != 0) {
        std::perror("syncfs");
        status = -1;
    }
    close(directory);
    return status;
}

#endif
