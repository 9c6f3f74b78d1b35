// The board's own verdict after the image (--verdict): boards whose interface chip
// programs a separate target show their drive again afterwards, with a FAIL.TXT in
// its root when programming failed.
#pragma once

#include "drive.h"
#include "usbDevice.h"

constexpr int kBoardMountsMost = 32;

// Mounts by the identity that the mount table gives them.
struct MountSet {
    int count;
    unsigned long long mounts[kBoardMountsMost];
};

// The board's report as it was on the held drive before the copy, and the other
// mounts at the board's directories then (see awaitBoardVerdict).
struct ReportBefore {
    NameOnDrive report;
    MountSet alongside;
};
// Also notes into board the USB device that holds the drive, if any.
ReportBefore noteReportBefore(const HeldDrive& drive, const char* copiedFileName, bool numbered, UsbDevice& board);

// Waits up to milliseconds for the board's report: a regular file FAIL.TXT (in any
// letter case, not the copy copiedFileName) in the root of the held drive, new or
// changed since before the copy; or, once the held drive has gone (and is let go),
// in the root of the board come back, a drive that was not mounted while the
// board's drive was, from before the copy on: where the board has a USB device, a
// drive of that device (see isSameBoard) at any directory, and no other; without
// one, a drive at the drive's directory or (when numbered) at that directory with
// the desktop's number taken off, alone or with any number ("BOARD", "BOARD2",
// "BOARD 2"). Returns 0 when there is none (the board back without
// one ends the wait at once), -1 after the report's line, or after a line that the
// drive did not answer. A stop signal ends the wait at once; the caller ends by it.
int awaitBoardVerdict(const ReportBefore& before, const UsbDevice& board, HeldDrive& drive, const char* copiedFileName,
                      long long milliseconds, bool numbered);
