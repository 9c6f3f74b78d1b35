// The board's own verdict after the image (--verdict): boards whose interface chip
// programs a separate target show their drive again afterwards, with a FAIL.TXT in
// its root when programming failed.
#pragma once

#include "drive.h"

// The board's report as it was on the held drive before the copy.
struct ReportBefore {
    bool existed;
    CopyStamp stamp;
};
ReportBefore noteReportBefore(const char* mountPoint);

// Waits up to milliseconds for the board's report: a FAIL.TXT (in any letter case)
// in the root of the held drive that is new or changed since before the copy, or,
// once the held drive has gone (and is let go), in the root of a drive that matches
// mountPattern mounted anew. Returns 0 when there is none (the board back without
// one ends the wait at once), -1 after the report's line. A stop signal ends the
// wait at once; the caller ends by it.
int awaitBoardVerdict(const ReportBefore& before, HeldDrive& drive, const char* mountPoint, const char* mountPattern,
                      long long milliseconds);
