#include "everyBoard.h"

#include "boardRun.h"
#include "boardRuns.h"
#include "deviceCopy.h"
#include "driveWait.h"
#include "jsonLines.h"
#include "mountLookup.h"
#include "runSignals.h"
#include "terminalText.h"
#include "timing.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>

namespace {

// A field of a --list line, with the bytes that would break the line or its
// fields apart (tab, newline) and the backslash written as the kernel's mount
// table writes them: \011, \012, \134.
void appendField(const char* text, char*& at, const char* end)
{
    for (; *text != '\0' && at + 5 <= end; ++text) {
        const char* escape = *text == '\t' ? "\\011" : *text == '\n' ? "\\012" : *text == '\\' ? "\\134" : nullptr;
        if (escape != nullptr) {
            std::memcpy(at, escape, 4);
            at += 4;
        } else {
            *at++ = *text;
        }
    }
    *at = '\0';
}

// One drive of --list: DIRECTORY, SERIAL, PORT and VENDOR:PRODUCT apart by tabs,
// "-" for each that is not known. At a terminal the fields show control
// characters as "?", as every name does; the tabs between them stay.
void printListLine(const char* mountPoint, const UsbDevice& device)
{
    char directory[4 * kPathFieldSize];
    char serial[4 * kSerialFieldSize];
    char* at = directory;
    appendField(mountPoint, at, directory + sizeof directory);
    at = serial;
    appendField(device.found && device.serial[0] != '\0' ? device.serial : "-", at, serial + sizeof serial);
    char ids[16] = "-";
    if (device.found && device.vendorId >= 0 && device.productId >= 0) {
        std::snprintf(ids, sizeof ids, "%04x:%04x", static_cast<unsigned>(device.vendorId) & 0xffffu,
                      static_cast<unsigned>(device.productId) & 0xffffu);
    }
    putShown(directory, stdout);
    std::fputs("\t", stdout);
    putShown(serial, stdout);
    std::fputs("\t", stdout);
    putShown(device.found && device.port[0] != '\0' ? device.port : "-", stdout);
    std::printf("\t%s\n", ids);
}

// The matches; too large for the stack.
EveryMatch foundBoards;

} // namespace

int listEveryBoard(const ToolOptions& options)
{
    EveryMatch& boards = foundBoards;
    DriveWanted wanted = driveWanted(options);
    findEveryDrive(wanted, true, options.waitMilliseconds >= 0, millisecondsNow() + options.waitMilliseconds, boards);
    // A reader that has gone is a failed write to say, as a full disk is.
    std::signal(SIGPIPE, SIG_IGN);
    if (boards.count == 0 && boards.tooLong == 0) {
        reportNotFound(wanted, false);
        standardOutputWritten();
        return -1;
    }
    for (int board = 0; board < boards.count; ++board) {
        const UsbDevice& device = boards.devices[board];
        if (jsonLinesOutput() >= 0) {
            static JsonLine json;
            startJsonLine(json);
            addJsonStringWithBytes(json, "directory", boards.mountPoints[board]);
            addDeviceFields(json, device);
            if (!writeJsonLine(json, jsonLinesOutput())) {
                noteJsonWriteFailure();
            }
        } else {
            printListLine(boards.mountPoints[board], device);
        }
    }
    // What the list cannot show is said, never silently dropped.
    for (int left = 0; left < boards.tooLong; ++left) {
        reportTooLong(wanted, "left out of the list");
    }
    if (boards.tooMany) {
        char described[3 * kPathFieldSize + 64];
        describeWanted(wanted, described, sizeof described);
        printShown("more mount directories match ", described, "");
        std::printf(" than one list shows (%d): the others were left out\n", kMatchesMost);
    }
    bool written = standardOutputWritten() && jsonLinesWritten();
    return !written || boards.tooLong > 0 || boards.tooMany ? -1 : 0;
}

int flashOneBoardAsJson(const ToolOptions& options)
{
    // Found (or waited for) as the single run finds its board, then flashed in a
    // run of its own, whose outcome the tool tells.
    bool waiting = options.waitMilliseconds >= 0;
    long long waitUntil = waiting ? millisecondsNow() + options.waitMilliseconds : 0;
    DriveWanted wanted = driveWanted(options);
    MountMatch match = findDrive(wanted, waiting, waitUntil);
    if (!match.found) {
        reportNotFound(wanted, true);
        return -1;
    }
    if (match.mountPointTooLong) {
        char described[3 * kPathFieldSize + 64];
        describeWanted(wanted, described, sizeof described);
        printShown("the mount directory matching ", described, "");
        std::printf(" is longer than %zu bytes\n", kPathFieldMaxLength);
        return -1;
    }
    // The drive at that whole directory, with its USB device for the JSON line.
    EveryMatch& boards = foundBoards;
    DriveWanted there = {match.mountPoint, "", ""};
    findEveryMountPoint(there, boards, true);
    UsbDevice device = boards.count == 1 ? boards.devices[0] : UsbDevice{};
    boards.count = 1;
    std::memcpy(boards.mountPoints[0], match.mountPoint, sizeof boards.mountPoints[0]);
    boards.mounts[0] = match.mount;
    boards.devices[0] = device;
    return withRunSignals(StopSignals::held, [&] {
        runBoards(options, boards, waitUntil, true);
        const BoardChild& child = boardChild(0);
        bool written = standardOutputWritten() && jsonLinesWritten();
        return written && WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0 ? 0 : -1;
    });
}

namespace {

// The boards' runs of flashEveryBoard, with the run's signals taken over.
int flashFoundBoards(const ToolOptions& options, EveryMatch& boards, long long waitUntil)
{
    if (boards.count == 1) {
        runBoards(options, boards, waitUntil, true);
        bool written = standardOutputWritten() && jsonLinesWritten();
        return written && WIFEXITED(boardChild(0).status) && WEXITSTATUS(boardChild(0).status) == 0 ? 0 : -1;
    }
    // The copying lines come first; where they cannot be written, as for one board,
    // nothing is copied.
    for (int board = 0; board < boards.count; ++board) {
        announceCopy(options.sourcePath, boards.mountPoints[board]);
    }
    if (!standardOutputWritten()) {
        return -1;
    }
    runBoards(options, boards, waitUntil, false);
    int flashed = 0;
    int keeping = 0;
    for (int board = 0; board < boards.count; ++board) {
        const BoardChild& child = boardChild(board);
        flashed += WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
        // A run stopped after the image was on its board (in the verdict's wait) leaves it there.
        keeping += child.imageOnBoard;
    }
    // A stop took the copy off every board whose run it stopped before the image was
    // there: the last line names the boards that have it, and the run ends by the signal.
    if (caughtStopSignal() != 0) {
        std::printf("stopped: %d of %d boards have the image", keeping, boards.count);
        const char* separator = ": ";
        for (int board = 0; board < boards.count; ++board) {
            if (boardChild(board).imageOnBoard) {
                printShown(separator, boards.mountPoints[board], "");
                separator = ", ";
            }
        }
        std::printf("\n");
    } else {
        std::printf("%d of %d boards flashed", flashed, boards.count);
        const char* separator = "; failed: ";
        for (int board = 0; board < boards.count; ++board) {
            if (!WIFEXITED(boardChild(board).status) || WEXITSTATUS(boardChild(board).status) != 0) {
                printShown(separator, boards.mountPoints[board], "");
                separator = ", ";
            }
        }
        std::printf("\n");
    }
    // Every board has been judged: a summary that did not reach the caller fails the
    // run, though the images stay.
    bool written = standardOutputWritten() && jsonLinesWritten();
    return written && flashed == boards.count ? 0 : -1;
}

} // namespace

int flashEveryBoard(const ToolOptions& options)
{
    if (!sourceServesEveryBoard(options.sourcePath, "--all")) {
        return -1;
    }
    long long waitUntil = millisecondsNow() + options.waitMilliseconds;
    EveryMatch& boards = foundBoards;
    DriveWanted wanted = driveWanted(options);
    // The JSON lines name each board's USB device.
    findEveryDrive(wanted, jsonLinesOutput() >= 0, options.waitMilliseconds >= 0, waitUntil, boards);
    if (boards.count == 0 && boards.tooLong == 0) {
        reportNotFound(wanted, true);
        return -1;
    }
    bool tooMany = boards.tooMany || boards.count > kBoardsMost;
    if (tooMany) {
        char described[3 * kPathFieldSize + 64];
        describeWanted(wanted, described, sizeof described);
        printShown("more boards match ", described, "");
        std::printf(" than one run flashes (%d): nothing was copied\n", kBoardsMost);
    }
    // A board that cannot be flashed would go without the image unsaid.
    if (boards.tooLong > 0) {
        reportTooLong(wanted, "nothing was copied");
    }
    if (tooMany || boards.tooLong > 0) {
        return -1;
    }
    if (boards.count == 1 && jsonLinesOutput() < 0) {
        return flashBoardAt(options, boards.mountPoints[0], boards.mounts[0], boardRunOf(options), waitUntil);
    }
    return withRunSignals(StopSignals::held, [&] { return flashFoundBoards(options, boards, waitUntil); });
}
