// On macOS a volume is known by its file-system ID and mount directory.
#include "drive.h"

#include "mountLookupMacos.h"

#include "toolRecords.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

HoldResult holdDrive(const char* mountPoint, HeldDrive& drive)
{
    std::snprintf(drive.mountPoint, sizeof drive.mountPoint, "%s", mountPoint);
    // Nothing is held open: statfs needs no permission to list the directory.
    drive.hold = -1;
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
    drive.mount = volumeIdOf(volume);
    return HoldResult::held;
}

void releaseDrive(HeldDrive& drive)
{
    drive.hold = -1;
}

namespace {

// The directory at path, if it is the root of the volume mount.
int openVolumeRoot(const char* path, unsigned long long mount)
{
    int root = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct statfs volume;
    if (root >= 0 && (fstatfs(root, &volume) != 0 || volumeIdOf(volume) != mount ||
                      std::strcmp(volume.f_mntonname, path) != 0)) {
        close(root);
        return -1;
    }
    return root;
}

} // namespace

int openDriveRoot(const HeldDrive& drive)
{
    return openVolumeRoot(drive.mountPoint, drive.mount);
}

int openMountRoot(const char* directory, unsigned long long mount)
{
    return openVolumeRoot(directory, mount);
}

namespace {

using CopyPath = char[2 * kPathFieldSize];

void makeCopyPath(const HeldDrive& drive, const char* copiedFileName, CopyPath& path)
{
    std::snprintf(path, sizeof path, "%s/%s", drive.mountPoint, copiedFileName);
}

} // namespace

CopyCheck openCopyOnDrive(const HeldDrive& drive, const char* copiedFileName, int& copy)
{
    const char* mountPoint = drive.mountPoint;
    CopyPath copyPath;
    makeCopyPath(drive, copiedFileName, copyPath);
    copy = open(copyPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    struct statfs volume;
    if (copy < 0) {
        if (errno != ENOENT) {
            std::perror("open");
            return CopyCheck::failed;
        }
        // No copy at the path: gone with the volume, or taken off it, unless another
        // volume has been mounted at the board's directory since, which hides where
        // scp wrote it.
        if (statfs(mountPoint, &volume) != 0 || std::strcmp(volume.f_mntonname, mountPoint) != 0) {
            return CopyCheck::volumeGone;
        }
        return volumeIdOf(volume) != drive.mount ? CopyCheck::driveGone : CopyCheck::copyGone;
    }
    if (fstatfs(copy, &volume) != 0) {
        int error = errno;
        close(copy);
        // The volume went between the open and this look, copy and all.
        if (statfs(mountPoint, &volume) != 0 || std::strcmp(volume.f_mntonname, mountPoint) != 0) {
            return CopyCheck::volumeGone;
        }
        errno = error;
        std::perror("fstatfs");
        return CopyCheck::failed;
    }
    // The copy sits on whatever the path led to: another volume, or the one that
    // holds the mount directory once the board was unmounted.
    if (volumeIdOf(volume) != drive.mount || std::strcmp(volume.f_mntonname, mountPoint) != 0) {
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

CopyStamp stampOf(const struct stat& found)
{
    return {found.st_mode, static_cast<unsigned long long>(found.st_dev), found.st_ino, found.st_size,
            static_cast<long long>(found.st_mtimespec.tv_sec) * 1000000000 + found.st_mtimespec.tv_nsec,
            static_cast<long long>(found.st_ctimespec.tv_sec) * 1000000000 + found.st_ctimespec.tv_nsec};
}

bool stampCopy(const HeldDrive& drive, const char* copiedFileName, CopyStamp& stamp)
{
    CopyPath copyPath;
    makeCopyPath(drive, copiedFileName, copyPath);
    struct stat found;
    if (lstat(copyPath, &found) != 0) {
        return false;
    }
    stamp = stampOf(found);
    return true;
}

int openStampedCopy(const HeldDrive& drive, const char* copiedFileName, CopyStamp& stamp)
{
    CopyPath copyPath;
    makeCopyPath(drive, copiedFileName, copyPath);
    int copy = open(copyPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (copy < 0) {
        return -1;
    }
    // Only a regular file on the volume that was found.
    struct stat found;
    struct statfs volume;
    if (fstat(copy, &found) != 0 || !S_ISREG(found.st_mode) || fstatfs(copy, &volume) != 0 ||
        volumeIdOf(volume) != drive.mount) {
        close(copy);
        return -1;
    }
    stamp = stampOf(found);
    return copy;
}

bool removeCopy(const HeldDrive& drive, const char* copiedFileName, const CopyStamp& opened)
{
    const char* mountPoint = drive.mountPoint;
    // The copy was checked through a descriptor, but is removed by its path: that
    // path must still lead onto the board's volume, to the same file.
    struct statfs volume;
    CopyStamp now;
    if (statfs(mountPoint, &volume) != 0 || volumeIdOf(volume) != drive.mount ||
        std::strcmp(volume.f_mntonname, mountPoint) != 0 || !stampCopy(drive, copiedFileName, now) ||
        now.device != opened.device || now.inode != opened.inode) {
        return false;
    }
    CopyPath copyPath;
    makeCopyPath(drive, copiedFileName, copyPath);
    if (unlink(copyPath) != 0) {
        std::perror("unlink");
        return false;
    }
    return true;
}

DirectRead prepareDirectRead(const HeldDrive& drive, int copy)
{
    struct statfs volume;
    if (fstatfs(copy, &volume) != 0 || std::strcmp(volume.f_mntonname, drive.mountPoint) != 0) {
        return DirectRead::unmounted;
    }
    // With the cache off for the file, its reads go to the device.
    return fcntl(copy, F_NOCACHE, 1) == -1 ? DirectRead::impossible : DirectRead::ready;
}
