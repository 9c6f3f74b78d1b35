// Text for a terminal: what the tool draws there only while it is the terminal's
// foreground job, and names that cannot drive the terminal.
#pragma once

#include <cstdio>

// Whether descriptor is a terminal whose foreground job is the tool's.
bool inForeground(int descriptor);

// Writes text to stream; where stream is a terminal, control characters (bytes
// below 0x20, and 0x7f) are shown as "?", so that a file name cannot set the
// window's title or move the cursor. Into pipes and files text goes as it is.
void putShown(const char* text, std::FILE* stream);

// Copies text into shown (of size bytes, cut there) with its control characters as "?".
void copyShown(const char* text, char* shown, std::size_t size);
