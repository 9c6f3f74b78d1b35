// The line on a terminal that shows how much of the image has reached the board:
// while scp copies it onto the drive, then while it is written out.
#pragma once

#include "toolRecords.h"

struct ProgressLine {
    PathField name;       // the file's name, control characters shown as "?"
    int boards;           // how many boards it goes out to
    bool copying;         // scp copies (what is on the drive), or the write-out (what is on the device)
    bool onTerminal;      // standard error is a terminal
    int width;            // its columns
    bool shown;
    long long lastDrawn;  // milliseconds
    long long drawnWritten;  // what it shows, so that the same is not drawn again
    long long drawnTotal;
    bool drawnCopying;
};

// A line for fileName on standard error, drawn only if that is a terminal.
ProgressLine startProgress(const char* fileName);
// Redraws the line, a few times a second at most and only while the tool is the
// terminal's foreground job: written of total bytes are on the device, or -1 for
// both where the platform cannot tell. Fits the flush's progress hook, with the
// line as its context. What comes too soon after the last drawing is not drawn:
// a later call with the same amount draws it.
void drawProgress(long long written, long long total, void* line);
// Erases the line, so that what stays on the screen is what the tool prints anyway.
void eraseProgress(ProgressLine& line);

// Whether the line is drawn at all: standard error is a terminal, or the run
// reports to the one line of --all; and whether a drawing now would show (the
// tool is also the terminal's foreground job).
bool progressDrawnSomewhere(const ProgressLine& line);
bool progressDrawnNow(const ProgressLine& line);

// In one board's run of several (--all): how far its copy and its write-out have
// got goes to descriptor as these records, for the one line that shows every
// board's, and the run draws no line of its own. Without a descriptor (-1: the
// line is drawn nowhere), the run reports nothing.
struct ProgressReport {
    int board;
    bool copying;  // written is what scp has put on the drive so far
    long long written;
    long long total;
};
void reportProgressTo(int descriptor, int board);
