// The file being flashed, as it was when the copy started: a copy made from a
// source that changed meanwhile (a build rewriting it, a truncate) matches no
// version of it.
#pragma once

#include "drive.h"

struct SourceImage {
    // A regular file when the copy started; nothing is noted of a FIFO or the like
    // (-I <(gunzip -c app.bin.gz)), which is copied all the same.
    bool noted;
    bool readable;   // noted, and it could be opened for reading
    bool directory;  // a directory, which cp would refuse
    int error;       // why it cannot be copied (missing, unreadable), or 0
    CopyStamp stamp;
};

SourceImage noteSource(const char* sourcePath);

// Whether a noted source is no longer the file that it was (moved, replaced,
// rewritten, cut), or has gone.
bool sourceChanged(const SourceImage& source, const char* sourcePath);
