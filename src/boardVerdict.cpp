#include "boardVerdict.h"

#include "deadlines.h"
#include "driveWorker.h"
#include "mountLookup.h"
#include "mountWatch.h"
#include "runSignals.h"
#include "terminalText.h"
#include "timing.h"
#include "toolRecords.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char kReportName[] = "FAIL.TXT";
constexpr std::size_t kReportLineMost = 200;

bool namesReport(const char* name)
{
    std::size_t index = 0;
    for (; kReportName[index] != '\0'; ++index) {
        if (std::toupper(static_cast<unsigned char>(name[index])) != kReportName[index]) {
            return false;
        }
    }
    return name[index] == '\0';
}

// What the drive's worker looks at: the report in the root of the held drive
// (directory empty) or of the mount at directory, if that mount is mount.
struct ReportLook {
    CopyPlace place;
    PathField directory;
    unsigned long long mount;
    NameOnDrive before;
    bool opened;    // the drive's root could be opened
    bool reported;  // a report that is new or changed since before
    NameOnDrive now;
    char line[kReportLineMost + 1];
};

// The report's first line that is not blank, from its first 200 bytes.
void readReportLine(int root, const char* name, char (&line)[kReportLineMost + 1])
{
    line[0] = '\0';
    int report = openat(root, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (report < 0) {
        return;
    }
    struct stat found;
    ssize_t length = fstat(report, &found) == 0 && S_ISREG(found.st_mode) ? read(report, line, kReportLineMost) : 0;
    close(report);
    line[length > 0 ? length : 0] = '\0';
    std::size_t blank = std::strspn(line, "\r\n");
    std::memmove(line, line + blank, std::strlen(line + blank) + 1);
    line[std::strcspn(line, "\r\n")] = '\0';
}

// On the worker: a regular file named FAIL.TXT in the drive's root, not through a
// link, and never the tool's own copy (an image named fail.txt).
void lookForReport(ReportLook& look)
{
    look.reported = false;
    look.now = {};
    look.line[0] = '\0';
    int root = look.directory[0] == '\0' ? openDriveRoot(look.place.drive)
                                         : openMountRoot(look.directory, look.mount);
    look.opened = root >= 0;
    DIR* listing = root >= 0 ? fdopendir(root) : nullptr;
    if (listing == nullptr) {
        if (root >= 0) {
            close(root);
        }
        return;
    }
    while (dirent* entry = readdir(listing)) {
        struct stat found;
        if (!namesReport(entry->d_name) || std::strcmp(entry->d_name, look.place.copiedFileName) == 0 ||
            fstatat(dirfd(listing), entry->d_name, &found, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(found.st_mode)) {
            continue;
        }
        look.now.existed = true;
        look.now.stamp = stampOf(found);
        look.reported = !look.before.existed || !sameStamp(look.before.stamp, look.now.stamp);
        if (look.reported) {
            readReportLine(dirfd(listing), entry->d_name, look.line);
        }
        break;
    }
    closedir(listing);
}

ReportLook reportLookRecord(const HeldDrive& drive, const char* copiedFileName)
{
    ReportLook look = {};
    look.place = copyPlaceRecord(drive, copiedFileName);
    return look;
}

// The length of the board's directory without the number that desktops add when a
// name is taken ("BOARD1", or "BOARD 1" on macOS): a board restarted while its old
// directory lingers comes back under the next free number. A name that is nothing
// but digits keeps them.
std::size_t unnumberedLength(const char* mountPoint)
{
    std::size_t length = std::strlen(mountPoint);
    std::size_t base = length;
    while (base > 0 && std::isdigit(static_cast<unsigned char>(mountPoint[base - 1]))) {
        --base;
    }
    if (base < length && base > 0 && mountPoint[base - 1] == ' ') {
        --base;
    }
    return base == 0 || mountPoint[base - 1] == '/' ? length : base;
}

// Whether directory is the board's own mount directory or, when numbered, that
// directory with the desktop's number taken off, alone or with any number.
bool namesTheBoard(const char* directory, const char* mountPoint, bool numbered)
{
    if (!numbered) {
        return std::strcmp(directory, mountPoint) == 0;
    }
    std::size_t length = unnumberedLength(mountPoint);
    if (std::strncmp(directory, mountPoint, length) != 0) {
        return false;
    }
    const char* rest = directory + length;
    if (*rest == '\0') {
        return true;
    }
    if (*rest == ' ') {
        ++rest;
    }
    if (!std::isdigit(static_cast<unsigned char>(*rest))) {
        return false;
    }
    while (std::isdigit(static_cast<unsigned char>(*rest))) {
        ++rest;
    }
    return *rest == '\0';
}

// The mounts at the board's directories, as one look at the mount table finds them.
// With the board's USB device known, the mounts of that device wherever they are;
// without one, the mounts at the board's directories.
struct BoardMounts {
    const char* mountPoint;
    bool numbered;
    const UsbDevice* board;     // null for the directory rule
    const MountSet* known;      // mounts known to be of the board's device already
    UsbDevice* learnBoard;      // where to note the held drive's device, or null
    // The held drive's mount, while it is held: once it is let go, its ID may pass
    // to the next mount (Linux), and a volume mounted again keeps it (macOS).
    bool holding;
    unsigned long long held;
    bool heldListed;  // the held drive is still mounted at mountPoint
    MountSet found;
    PathField directories[kBoardMountsMost];  // empty for one too long to look at
};

bool listed(const MountSet& mounts, unsigned long long mount);

void noteBoardMount(const MountEntry& entry, void* context)
{
    BoardMounts& found = *static_cast<BoardMounts*>(context);
    const char* mountDirectory = entry.directory;
    unsigned long long mount = entry.mount;
    if (found.holding && mount == found.held && std::strcmp(mountDirectory, found.mountPoint) == 0) {
        found.heldListed = true;
        if (found.learnBoard != nullptr) {
            findUsbDevice(entry.device, *found.learnBoard);
        }
        return;
    }
    if (found.board != nullptr && !listed(*found.known, mount)) {
        UsbDevice device;
        findUsbDevice(entry.device, device);
        if (!isSameBoard(*found.board, device)) {
            return;
        }
    } else if (found.board == nullptr && !namesTheBoard(mountDirectory, found.mountPoint, found.numbered)) {
        return;
    }
    if (found.found.count < kBoardMountsMost) {
        std::size_t length = std::strlen(mountDirectory);
        found.found.mounts[found.found.count] = mount;
        if (length <= kPathFieldMaxLength) {
            std::memcpy(found.directories[found.found.count], mountDirectory, length + 1);
        } else {
            found.directories[found.found.count][0] = '\0';
        }
        ++found.found.count;
    }
}

// One look at the table, asking no drive anything.
bool listedNow(BoardMounts& now)
{
    const char* failedCall = "";
    return listMounts(MountListing::identities, noteBoardMount, &now, failedCall) == MountTableRead::listed;
}

bool listed(const MountSet& mounts, unsigned long long mount)
{
    for (int index = 0; index < mounts.count; ++index) {
        if (mounts.mounts[index] == mount) {
            return true;
        }
    }
    return false;
}

// Adds what now lists to the mounts that were there while the board's drive was.
void noteAlongside(MountSet& alongside, const MountSet& now)
{
    for (int index = 0; index < now.count && alongside.count < kBoardMountsMost; ++index) {
        if (!listed(alongside, now.mounts[index])) {
            alongside.mounts[alongside.count++] = now.mounts[index];
        }
    }
}

// Forgets the mounts that the table no longer lists: the kernel gives a freed mount
// ID to the next mount, and macOS a volume's ID (its device's number) to the next
// volume on a device of that number; that mount may be the board come back.
void forgetGone(MountSet& alongside, const MountSet& now)
{
    int kept = 0;
    for (int index = 0; index < alongside.count; ++index) {
        if (listed(now, alongside.mounts[index])) {
            alongside.mounts[kept++] = alongside.mounts[index];
        }
    }
    alongside.count = kept;
}

} // namespace

ReportBefore noteReportBefore(const HeldDrive& drive, const char* copiedFileName, bool numbered, UsbDevice& board)
{
    board = {};
    ReportLook look = reportLookRecord(drive, copiedFileName);
    DriveAnswer answer = onDrive<lookForReport>(look, driveDeadline(kDriveLookMilliseconds), true);
    if (answer != DriveAnswer::answered) {
        return {};
    }
    ReportBefore before = {};
    before.report = look.now;
    before.report.answered = true;
    // The drive may go as soon as scp has ended, before the wait has looked at the
    // table: what is mounted beside it is noted now, while it is held.
    // The board's device first: the mounts that may be the board come back depend on it.
    MountSet none = {};
    BoardMounts held = {drive.mountPoint, numbered, nullptr, &none, &board, true, drive.mount, false, {}, {}};
    if (!listedNow(held) || !held.heldListed) {
        board = {};
    }
    BoardMounts now = {drive.mountPoint, numbered, board.found ? &board : nullptr, &none, nullptr, true, drive.mount,
                       false, {}, {}};
    if (listedNow(now)) {
        before.alongside = now.found;
    }
    return before;
}

int awaitBoardVerdict(const ReportBefore& before, const UsbDevice& board, HeldDrive& drive, const char* copiedFileName,
                      long long milliseconds, bool numbered)
{
    // Kept by the drive after it is let go: the board may come back there.
    const char* mountPoint = drive.mountPoint;
    MountWatch watch;
    openMountWatch(watch);
    bool lineDrawn = drawWaitLine("waiting for the verdict of the board at ", mountPoint);
    long long deadline = millisecondsNow() + milliseconds;
    // The mounts at the board's directories while its drive was there, from before
    // the copy on, and mounted ever since: none of them is the board come back
    // (another board of the same kind, an old directory).
    MountSet alongside = before.alongside;
    bool gone = false;
    int verdict = 0;
    bool answered = true;
    ReportLook look = reportLookRecord(drive, copiedFileName);
    look.before = before.report;
    NameOnDrive changed = {};
    char changedLine[kReportLineMost + 1] = "";
    for (long long left = milliseconds; left > 0 && caughtStopSignal() == 0; left = deadline - millisecondsNow()) {
        BoardMounts now = {mountPoint, numbered, board.found ? &board : nullptr, &alongside, nullptr, !gone, drive.mount,
                           false, {}, {}};
        if (listedNow(now)) {
            forgetGone(alongside, now.found);
        }
        DriveAnswer answer = DriveAnswer::answered;
        if (!gone && now.heldListed) {
            noteAlongside(alongside, now.found);
            answer = onDrive<lookForReport>(look, deadline + kLookBeyondVerdictMilliseconds, true);
            // A report is heard once it holds still: one that is being written is
            // looked at again.
            if (answer == DriveAnswer::answered && look.reported) {
                if (changed.existed && sameStamp(changed.stamp, look.now.stamp)) {
                    verdict = -1;
                    break;
                }
                changed = look.now;
                std::memcpy(changedLine, look.line, sizeof changedLine);
            }
        } else if (!gone) {
            // Let the desktop clean up after the drive that went.
            gone = true;
            closeInWorker(drive.hold);
            releaseDrive(drive);
        }
        for (int index = 0; gone && index < now.found.count && answer == DriveAnswer::answered; ++index) {
            if (listed(alongside, now.found.mounts[index]) || now.directories[index][0] == '\0') {
                continue;
            }
            std::memcpy(look.directory, now.directories[index], sizeof look.directory);
            look.mount = now.found.mounts[index];
            look.before = {};
            answer = onDrive<lookForReport>(look, deadline + kLookBeyondVerdictMilliseconds, true);
            if (answer == DriveAnswer::answered && look.opened) {
                verdict = look.reported ? -1 : 0;
                left = 0;
                break;
            }
        }
        if (answer == DriveAnswer::noAnswer) {
            answered = false;
            verdict = -1;
            break;
        }
        if (left == 0 || answer == DriveAnswer::stopped) {
            break;
        }
        long long wait = gone ? left : (left < kLookAgainMilliseconds ? left : kLookAgainMilliseconds);
        awaitMountChange(watch, millisecondsNow() + wait);
    }
    closeMountWatch(watch);
    eraseWaitLine(lineDrawn);
    // A report that was still changing when the time ran out is a report all the same.
    if (verdict == 0 && answered && changed.existed && caughtStopSignal() == 0) {
        verdict = -1;
        std::memcpy(look.line, changedLine, sizeof look.line);
    }
    if (!answered) {
        reportNoAnswer(look.directory[0] == '\0' ? mountPoint : look.directory, "the board's verdict was not heard");
    } else if (verdict != 0 && look.line[0] == '\0') {
        std::printf("the board reports a failure, with an empty FAIL.TXT\n");
    } else if (verdict != 0) {
        printShown("the board reports: ", look.line, "\n");
    }
    return verdict;
}
