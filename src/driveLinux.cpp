#include "drive.h"

#include "mountLookup.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The ID of the mount that holds an open descriptor, and whether the descriptor is
// that mount's root directory (1, 0, or -1 where the kernel cannot tell). statx has
// both since Linux 5.8; older kernels give the ID in the descriptor's fdinfo.
bool mountOf(int descriptor, unsigned long long& mountId, int& mountRoot)
{
    struct statx about;
    mountRoot = -1;
    if (statx(descriptor, "", AT_EMPTY_PATH, STATX_MNT_ID, &about) == 0 && (about.stx_mask & STATX_MNT_ID) != 0) {
        mountId = about.stx_mnt_id;
        if ((about.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
            mountRoot = (about.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
        }
        return true;
    }
    char fdinfoPath[64];
    std::snprintf(fdinfoPath, sizeof fdinfoPath, "/proc/self/fdinfo/%d", descriptor);
    FILE* fdinfo = std::fopen(fdinfoPath, "re");
    if (fdinfo == nullptr) {
        std::perror("open");
        return false;
    }
    bool found = false;
    char line[128];
    while (!found && std::fgets(line, sizeof line, fdinfo) != nullptr) {
        found = std::sscanf(line, "mnt_id: %llu", &mountId) == 1;
    }
    std::fclose(fdinfo);
    if (!found) {
        errno = ENOTSUP;
        std::perror("statx");
    }
    return found;
}

bool mountIdOf(int descriptor, unsigned long long& mountId)
{
    int mountRoot = -1;
    return mountOf(descriptor, mountId, mountRoot);
}

struct ListedAt {
    const char* mountPoint;
    unsigned long long mountId;
    bool found;
};

void noteListedAt(const MountEntry& entry, void* context)
{
    ListedAt& listed = *static_cast<ListedAt*>(context);
    if (std::strcmp(entry.directory, listed.mountPoint) == 0) {
        listed.mountId = entry.mount;
        listed.found = true;
    }
}

// The ID of the mount that the table lists last at mountPoint: 1, 0 when none, -1
// when the table cannot be read.
int listedMountId(const char* mountPoint, unsigned long long& mountId)
{
    ListedAt listed = {mountPoint, 0, false};
    const char* failedCall = "";
    if (listMounts(MountListing::identities, noteListedAt, &listed, failedCall) != MountTableRead::listed) {
        std::perror("open");
        return -1;
    }
    mountId = listed.mountId;
    return listed.found ? 1 : 0;
}

// Opens the mount directory path-only (a drive that may be written into but not
// listed is held all the same), refusing a symbolic link anywhere on the way where
// the kernel can (Linux 5.6): the mount table never shows one. Older kernels refuse
// one at the end only (linksRefused is then false).
int openMountDirectory(const char* mountPoint, bool& linksRefused)
{
    open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    linksRefused = true;
    long directory = syscall(SYS_openat2, AT_FDCWD, mountPoint, &how, sizeof how);
    if (directory < 0 && errno == ENOSYS) {
        linksRefused = false;
        int opened = open(mountPoint, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A link at the end is "not a directory" to an open that does not follow it.
        if (opened < 0 && errno == ENOTDIR) {
            errno = ELOOP;
        }
        return opened;
    }
    return static_cast<int>(directory);
}

} // namespace

HoldResult holdDrive(const char* mountPoint, HeldDrive& drive)
{
    std::snprintf(drive.mountPoint, sizeof drive.mountPoint, "%s", mountPoint);
    bool linksRefused = true;
    drive.hold = openMountDirectory(mountPoint, linksRefused);
    if (drive.hold < 0) {
        // A symbolic link on the way was put there since the table was written.
        if (errno == ENOENT || errno == ELOOP) {
            return HoldResult::driveGone;
        }
        std::perror("open");
        return HoldResult::failed;
    }
    int mountRoot = -1;
    if (!mountOf(drive.hold, drive.mount, mountRoot)) {
        releaseDrive(drive);
        return HoldResult::failed;
    }
    // The directory is the root of the mount on top there: the drive. One that is not
    // a mount's root lies on a drive mounted over a parent since the lookup. Where a
    // link on the way may have led elsewhere, only the table can tell.
    if (mountRoot >= 0 && linksRefused) {
        if (mountRoot == 0) {
            releaseDrive(drive);
            return HoldResult::driveGone;
        }
        return HoldResult::held;
    }
    // Older kernels cannot tell: the table that names each mount's ID must.
    if (mountRoot == 0) {
        releaseDrive(drive);
        return HoldResult::driveGone;
    }
    unsigned long long listed = 0;
    int listing = listedMountId(mountPoint, listed);
    if (listing < 0) {
        releaseDrive(drive);
        return HoldResult::failed;
    }
    // Something mounted over a parent directory since the lookup leads the path
    // onto another drive, though the table still lists the board.
    if (listing == 0 || listed != drive.mount) {
        releaseDrive(drive);
        return HoldResult::driveGone;
    }
    return HoldResult::held;
}

void releaseDrive(HeldDrive& drive)
{
    if (drive.hold >= 0) {
        close(drive.hold);
        drive.hold = -1;
    }
}

int openDriveRoot(const HeldDrive& drive)
{
    return openat(drive.hold, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int openMountRoot(const char* directory, unsigned long long mount)
{
    open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long opened = syscall(SYS_openat2, AT_FDCWD, directory, &how, sizeof how);
    if (opened < 0 && errno == ENOSYS) {
        opened = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    int root = static_cast<int>(opened);
    unsigned long long mountNow = 0;
    int mountRoot = -1;
    if (root >= 0 && (!mountOf(root, mountNow, mountRoot) || mountNow != mount || mountRoot == 0)) {
        close(root);
        return -1;
    }
    return root;
}

CopyCheck openCopyOnDrive(const HeldDrive& drive, const char* copiedFileName, int& copy)
{
    // scp wrote through the path. Where that no longer leads onto the held mount
    // (unmounted, another drive there now), a copy found there is not on the board;
    // an empty directory left behind by an unmount means the copy went onto the
    // held mount before it was unmounted.
    int directoryNow = open(drive.mountPoint, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directoryNow < 0 && errno != ENOENT) {
        std::perror("open");
        return CopyCheck::failed;
    }
    bool pathLeadsElsewhere = false;
    if (directoryNow >= 0) {
        unsigned long long mountNow = 0;
        bool identified = mountIdOf(directoryNow, mountNow);
        pathLeadsElsewhere = identified && mountNow != drive.mount;
        bool copyElsewhere =
            pathLeadsElsewhere && faccessat(directoryNow, copiedFileName, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
        close(directoryNow);
        if (!identified) {
            return CopyCheck::failed;
        }
        if (copyElsewhere) {
            return CopyCheck::driveGone;
        }
    }
    copy = openat(drive.hold, copiedFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (copy < 0) {
        // With the path leading elsewhere, a copy that is not on the held mount
        // either went somewhere that the path no longer shows.
        if (errno == ENOENT) {
            return pathLeadsElsewhere ? CopyCheck::driveGone : CopyCheck::copyGone;
        }
        std::perror("open");
        return CopyCheck::failed;
    }
    // Something mounted over the copy itself hides the file that scp wrote.
    unsigned long long copyMount = 0;
    bool identified = mountIdOf(copy, copyMount);
    if (!identified || copyMount != drive.mount) {
        close(copy);
        copy = -1;
        return identified ? CopyCheck::driveGone : CopyCheck::failed;
    }
    return CopyCheck::onBoard;
}

namespace {

// The data is written out and waited for in ranges of this size, in order, with
// this much started ahead of the range waited for: the device's queue stays full,
// and each range is done as soon as its own pages are (a write-out of the whole
// file at once makes pages of up to a mebibyte finish together). What has been
// started cannot be called back: a stopped write-out still sends that much to the
// board, and no more, before its copy is removed.
constexpr off_t kWaitRange = 64 * 1024;
constexpr off_t kStartedAhead = 4 * kWaitRange;
static_assert(kStartedAhead + kWaitRange <= kFlushOnItsWayMost, "the write-out's deadlines count on this");

off_t rangeAt(off_t offset, off_t size)
{
    return size - offset < kWaitRange ? size - offset : kWaitRange;
}

FlushOutcome failedFlush(FlushResult result, const char* call)
{
    return {result, call, errno};
}

} // namespace

FlushOutcome flushCopy(int copy, FlushProgress progress, void* context)
{
    // An error that the kernel noted before this write-out (a drive that writes each
    // file out as it is closed) may be the data's or that of the records written
    // with it, such as an indirect block: only the device can tell.
    if (sync_file_range(copy, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE) != 0) {
        return failedFlush(FlushResult::failedUnlessRestarted, "sync_file_range");
    }
    // Then the image's data, written out here: that reports the data's errors alone.
    struct stat copied;
    if (fstat(copy, &copied) != 0) {
        return failedFlush(FlushResult::failed, "fstat");
    }
    off_t started = 0;
    for (off_t written = 0; written < copied.st_size;) {
        for (; started < copied.st_size && started < written + kStartedAhead;
             started += rangeAt(started, copied.st_size)) {
            if (sync_file_range(copy, started, rangeAt(started, copied.st_size), SYNC_FILE_RANGE_WRITE) != 0) {
                return failedFlush(FlushResult::failed, "sync_file_range");
            }
        }
        off_t range = rangeAt(written, copied.st_size);
        if (sync_file_range(copy, written, range, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
            return failedFlush(FlushResult::failed, "sync_file_range");
        }
        written += range;
        progress(written, copied.st_size, context);
    }
    // Whatever the ranged write-out passed over (pages already under write-out then).
    if (sync_file_range(copy, 0, 0,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
        return failedFlush(FlushResult::failed, "sync_file_range");
    }
    // Then the file system's records of it: the file's own, then the drive's.
    if (fsync(copy) != 0) {
        return failedFlush(FlushResult::failedUnlessRestarted, "fsync");
    }
    if (syncfs(copy) != 0) {
        return failedFlush(FlushResult::failedUnlessRestarted, "syncfs");
    }
    return {FlushResult::complete, nullptr, 0};
}

CopyStamp stampOf(const struct stat& found)
{
    return {found.st_mode, found.st_dev, found.st_ino, found.st_size,
            static_cast<long long>(found.st_mtim.tv_sec) * 1000000000 + found.st_mtim.tv_nsec,
            static_cast<long long>(found.st_ctim.tv_sec) * 1000000000 + found.st_ctim.tv_nsec};
}

bool stampCopy(const HeldDrive& drive, const char* copiedFileName, CopyStamp& stamp)
{
    struct stat found;
    if (fstatat(drive.hold, copiedFileName, &found, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    stamp = stampOf(found);
    return true;
}

int openStampedCopy(const HeldDrive& drive, const char* copiedFileName, CopyStamp& stamp)
{
    int copy = openat(drive.hold, copiedFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (copy < 0) {
        return -1;
    }
    // Only a regular file on the held mount: not one mounted over the copy's name.
    struct stat found;
    unsigned long long copyMount = 0;
    if (fstat(copy, &found) != 0 || !S_ISREG(found.st_mode) || !mountIdOf(copy, copyMount) ||
        copyMount != drive.mount) {
        close(copy);
        return -1;
    }
    stamp = stampOf(found);
    return copy;
}

bool removeCopy(const HeldDrive& drive, const char* copiedFileName, const CopyStamp& opened)
{
    CopyStamp now;
    if (!stampCopy(drive, copiedFileName, now) || now.device != opened.device || now.inode != opened.inode) {
        return false;
    }
    if (unlinkat(drive.hold, copiedFileName, 0) != 0) {
        std::perror("unlink");
        return false;
    }
    return true;
}

DirectRead prepareDirectRead(const HeldDrive& /*drive*/, int copy)
{
    int flags = fcntl(copy, F_GETFL);
    if (flags < 0 || fcntl(copy, F_SETFL, flags | O_DIRECT) != 0) {
        return DirectRead::impossible;
    }
    return DirectRead::ready;
}
