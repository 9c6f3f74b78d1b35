// The records that several parts of the tool share: the path field, the options
// of the command line, and the matches of the search. Each part's own records
// are in its own header.
#pragma once

#include "usbDevice.h"

#include <cstddef>

// A path or pattern: at most 255 bytes and a terminating zero byte.
constexpr std::size_t kPathFieldSize = 256;
constexpr std::size_t kPathFieldMaxLength = kPathFieldSize - 1;
using PathField = char[kPathFieldSize];

struct ToolOptions {
    PathField sourcePath;
    PathField mountPattern;
    // --name: the copy's file name on the board; without it, the last part of
    // sourcePath (filled in once the command line is accepted).
    PathField copyName;
    bool sourcePathGiven;
    bool mountPatternGiven;
    bool copyNameGiven;
    // --wait: how long to wait for the drive to be mounted; --verdict: how long to
    // wait for the board's own report after the image. Milliseconds, -1 when not given.
    long long waitMilliseconds;
    long long verdictMilliseconds;
    bool everyBoard;  // --all: every matching drive gets the image
    bool listOnly;    // --list: print the matching mount directories
    bool eachBoard;   // --each: every board flashed once as it appears
    // --count: how many boards --each does before it ends; -1 when not given.
    long long boardCount;
    bool jsonLines;   // --json: each outcome (or drive listed) as a JSON object on standard output
    // --serial, --port: only the drives of the USB device with that whole serial
    // number, at that whole port path; empty when not given.
    PathField serial;
    PathField port;
    bool serialGiven;
    bool portGiven;
};

// The drives that a run looks for: a mount directory that matches mountPattern
// and, where serial or port is not empty, a USB device with that serial and port.
struct DriveWanted {
    const char* mountPattern;
    const char* serial;
    const char* port;
};

inline DriveWanted driveWanted(const ToolOptions& options)
{
    return {options.mountPattern, options.serial, options.port};
}

// Whether the drive's USB device must be looked up to know whether it is wanted.
inline bool wantsDevice(const DriveWanted& wanted)
{
    return wanted.serial[0] != '\0' || wanted.port[0] != '\0';
}

// The most boards that one run (--all) flashes at once.
constexpr int kBoardsMost = 32;
// The most mount directories that one list (--list) shows.
constexpr int kMatchesMost = 1024;

// Every mount directory that matches, in the table's order.
struct EveryMatch {
    int count;
    bool tooMany;  // more than kMatchesMost matched
    int tooLong;   // how many that matched do not fit in a PathField
    bool exact;    // the fragment is a whole mount directory: only drives there count
    PathField mountPoints[kMatchesMost];
    unsigned long long mounts[kMatchesMost];  // which mount each is (see MountMatch)
    // Looked up only where asked for (--list) or needed (--serial, --port).
    UsbDevice devices[kMatchesMost];
};

struct MountMatch {
    bool found;
    // Set when the chosen (last matching) mount directory does not fit in mountPoint.
    bool mountPointTooLong;
    bool exact;  // the fragment is this whole mount directory
    PathField mountPoint;
    // Which mount it is (the identity that the mount table gives, HeldDrive's
    // mount): with --serial or --port, the drive held must be that one.
    unsigned long long mount;
};
