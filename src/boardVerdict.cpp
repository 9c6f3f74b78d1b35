#include "boardVerdict.h"

#include "mountLookup.h"
#include "mountWatch.h"
#include "runSignals.h"
#include "terminalText.h"
#include "timing.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char kReportName[] = "FAIL.TXT";
constexpr std::size_t kReportLineMost = 200;
// Nothing tells when a file appears on a drive that stays: it is looked for again this often.
constexpr int kLookAgain = 100;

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

// The path of the report in directory's root, in any letter case; false if none.
bool findReport(const char* directory, char (&path)[2 * kPathFieldSize])
{
    DIR* listing = opendir(directory);
    if (listing == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent* entry = readdir(listing)) {
        if (namesReport(entry->d_name)) {
            std::snprintf(path, sizeof path, "%s/%s", directory, entry->d_name);
            found = true;
            break;
        }
    }
    closedir(listing);
    return found;
}

bool stampReport(const char* directory, CopyStamp& stamp, char (&path)[2 * kPathFieldSize])
{
    return findReport(directory, path) && stampPath(path, stamp);
}

// Says what the board reports: the report's first line, at most 200 bytes.
void reportVerdict(const char* path)
{
    char line[kReportLineMost + 1] = "";
    int report = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    ssize_t length = report < 0 ? 0 : read(report, line, kReportLineMost);
    if (report >= 0) {
        close(report);
    }
    line[length > 0 ? length : 0] = '\0';
    line[std::strcspn(line, "\r\n")] = '\0';
    printShown("the board reports: ", line, "\n");
}

} // namespace

ReportBefore noteReportBefore(const char* mountPoint)
{
    ReportBefore before = {};
    char path[2 * kPathFieldSize];
    before.existed = stampReport(mountPoint, before.stamp, path);
    return before;
}

int awaitBoardVerdict(const ReportBefore& before, HeldDrive& drive, const char* mountPoint, const char* mountPattern,
                      long long milliseconds)
{
    MountWatch watch;
    openMountWatch(watch);
    bool lineDrawn = drawWaitLine("waiting for the verdict of the board at ", mountPoint);
    long long deadline = millisecondsNow() + milliseconds;
    bool gone = false;
    int verdict = 0;
    char path[2 * kPathFieldSize];
    for (long long left = milliseconds; left > 0 && caughtStopSignal() == 0; left = deadline - millisecondsNow()) {
        if (!gone && driveStillMounted(drive, mountPoint)) {
            CopyStamp now;
            if (stampReport(mountPoint, now, path) && (!before.existed || !sameStamp(before.stamp, now))) {
                verdict = -1;
                break;
            }
        } else if (!gone) {
            // Let the desktop clean up after the drive that went.
            gone = true;
            releaseDrive(drive);
        }
        if (gone) {
            // Any drive that matches now was mounted after the board's went.
            MountMatch back = findMountPoint(mountPattern);
            if (back.found && !back.mountPointTooLong) {
                verdict = findReport(back.mountPoint, path) ? -1 : 0;
                break;
            }
        }
        long long wait = gone ? left : (left < kLookAgain ? left : kLookAgain);
        awaitMountChange(watch, static_cast<int>(wait < INT_MAX ? wait : INT_MAX));
    }
    closeMountWatch(watch);
    eraseWaitLine(lineDrawn);
    if (verdict != 0) {
        reportVerdict(path);
    }
    return verdict;
}
