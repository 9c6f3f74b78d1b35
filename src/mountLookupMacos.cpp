// The macOS listing and the calls on the drive: the mounted file systems come from
// getfsstat, and a volume is known by its file-system ID and mount directory.
#include "mountLookup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Room for file systems mounted between counting and filling; a table that comes
// back full may have missed some, so it is counted and filled again.
constexpr int kSpareRecords = 16;
constexpr int kFillAttempts = 4;

[[noreturn]] void failListing()
{
    std::perror("getfsstat");
    std::exit(1);
}

} // namespace

void listMountPoints(MountDirectoryVisitor visit, void* context)
{
    for (int attempt = 0; attempt < kFillAttempts; ++attempt) {
        int count = getfsstat(nullptr, 0, MNT_WAIT);
        if (count < 0) {
            failListing();
        }
        int capacity = count + kSpareRecords;
        struct statfs* table = static_cast<struct statfs*>(std::calloc(capacity, sizeof(struct statfs)));
        if (table == nullptr) {
            std::perror("calloc");
            std::exit(1);
        }
        int filled = getfsstat(table, static_cast<int>(capacity * sizeof(struct statfs)), MNT_WAIT);
        if (filled < 0) {
            std::free(table);
            failListing();
        }
        if (filled < capacity) {
            for (int index = 0; index < filled; ++index) {
                visit(table[index].f_mntonname, context);
            }
            std::free(table);
            return;
        }
        std::free(table);
    }
    std::printf("the mounted file systems kept changing while they were listed; please try again\n");
    std::exit(1);
}

namespace {

unsigned long long volumeId(const struct statfs& volume)
{
    return static_cast<unsigned long long>(static_cast<unsigned int>(volume.f_fsid.val[0])) << 32 |
           static_cast<unsigned int>(volume.f_fsid.val[1]);
}

} // namespace

HoldResult holdDrive(const char* mountPoint, HeldDrive& drive)
{
    // Nothing is held open: statfs needs no permission to list the directory.
    drive.directory = -1;
    struct statfs volume;
    if (statfs(mountPoint, &volume) != 0) {
        if (errno == ENOENT) {
            return HoldResult::driveGone;
        }
        std::perror("statfs");
        return HoldResult::failed;
    }
    // A volume mounted over a parent directory since the lookup leads the path elsewhere.
    if (std::strcmp(volume.f_mntonname, mountPoint) != 0) {
        return HoldResult::driveGone;
    }
    drive.mount = volumeId(volume);
    return HoldResult::held;
}

void releaseDrive(HeldDrive& drive)
{
    drive.directory = -1;
}

CopyCheck openCopyOnDrive(const HeldDrive& drive, const char* mountPoint, const char* copiedFileName, int& copy)
{
    char copyPath[2 * kPathFieldSize];
    std::snprintf(copyPath, sizeof copyPath, "%s/%s", mountPoint, copiedFileName);
    copy = open(copyPath, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct statfs volume;
    if (copy < 0) {
        if (errno != ENOENT) {
            std::perror("open");
            return CopyCheck::failed;
        }
        // No copy at the path: gone with the board, unless another volume has been
        // mounted at the board's directory since, which hides where scp wrote it.
        bool elsewhere = statfs(mountPoint, &volume) == 0 && volumeId(volume) != drive.mount &&
                         std::strcmp(volume.f_mntonname, mountPoint) == 0;
        return elsewhere ? CopyCheck::driveGone : CopyCheck::copyGone;
    }
    if (fstatfs(copy, &volume) != 0) {
        std::perror("fstatfs");
        close(copy);
        return CopyCheck::failed;
    }
    // The copy sits on whatever the path led to: another volume, or the one that
    // holds the mount directory once the board was unmounted.
    if (volumeId(volume) != drive.mount || std::strcmp(volume.f_mntonname, mountPoint) != 0) {
        close(copy);
        return CopyCheck::driveGone;
    }
    return CopyCheck::onBoard;
}

FlushOutcome flushCopy(int copy, FlushProgress progress, void* context)
{
    // One call writes out data and records alike, and tells nothing of how far it
    // has got: there is no flush of the data alone that is known to report its
    // errors, so a failure here is always weighed against the device's answer.
    progress(-1, -1, context);
    if (fsync(copy) != 0) {
        return {FlushResult::failedUnlessRestarted, "fsync", errno};
    }
    // fsync leaves the data in the device's own cache; the full flush empties it.
    // Only file systems that cannot do a full flush may skip it.
    if (fcntl(copy, F_FULLFSYNC) == -1 && errno != ENOTSUP && errno != ENOTTY && errno != EINVAL) {
        return {FlushResult::failedUnlessRestarted, "fcntl", errno};
    }
    return {FlushResult::complete, nullptr, 0};
}

bool deviceAnswers(int copy, const char* mountPoint)
{
    struct statfs volume;
    if (fstatfs(copy, &volume) != 0 || std::strcmp(volume.f_mntonname, mountPoint) != 0) {
        return false;
    }
    // With the cache off for the file, the read goes to the device. Where that
    // cannot be had, the device cannot be asked, and is taken to answer.
    if (fcntl(copy, F_NOCACHE, 1) == -1) {
        return true;
    }
    alignas(4096) static unsigned char firstBlock[4096];
    return pread(copy, firstBlock, sizeof firstBlock, 0) >= 0 || errno == EINVAL;
}
