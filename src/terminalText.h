// Text for a terminal: what the tool draws there only while it is the terminal's
// foreground job, and names that cannot drive the terminal.
#pragma once

#include <cstddef>
#include <cstdio>

// Whether descriptor is a terminal whose foreground job is the tool's.
bool inForeground(int descriptor);

// Writes text to stream; where stream is a terminal, control characters are shown
// as "?" (C0, DEL, and C1: U+0080 to U+009F, and bytes 0x80 to 0x9F that belong to
// no valid UTF-8 sequence), so that a file name cannot set the window's title or
// move the cursor. Into pipes and files text goes as it is.
void putShown(const char* text, std::FILE* stream);

// One line on standard output: before, text as putShown shows it, then after.
void printShown(const char* before, const char* text, const char* after);

// Copies text into shown (of size bytes, cut there) with its control characters as "?".
void copyShown(const char* text, char* shown, std::size_t size);

// The columns of the terminal at descriptor (80 where it cannot tell).
int terminalColumns(int descriptor);

// Room for a name shown with its control characters as "?".
constexpr std::size_t kShownMost = 512;

// One line of at most columns - 3 bytes (so that it never wraps, nor does the echo
// of a Ctrl-C behind it), into line of size
// bytes: before, name and after; where that is too wide, the front of name gives
// way to "..."; where even that is, fallback, cut to fit.
void fitLine(const char* before, const char* name, const char* after, const char* fallback, int columns, char* line,
             std::size_t size);

// A line on standard error while the tool waits: words, then text as putShown shows
// it, fitted to the terminal's width. Drawn only where standard error is a terminal whose foreground job the tool
// is; returns whether it was drawn, for eraseWaitLine.
bool drawWaitLine(const char* words, const char* text);
void eraseWaitLine(bool drawn);

// Whether everything printed so far has reached standard output (not a reader that
// has gone, nor a full disk); where not, the first failure's errno is kept in
// writeError (if it holds none yet), for its line.
bool outputWritten(int& writeError);
// The same, saying a failure at once as "write: REASON" on standard error.
bool standardOutputWritten();
