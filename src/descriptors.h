// The descriptors above standard error that the tool did not open for itself:
// what a caller left open (a script's "exec 3>&1" into a pipe) must reach no
// program that the tool starts, and no process of the tool's that a drive that
// hangs may keep alive after the tool has ended, or a pipeline would not end with
// the tool.
#pragma once

// Marks every descriptor above standard error close-on-exec (scp and cp then
// inherit none of them), but one that is the file at keptPath (a source given as
// <(...), /dev/fd/63, which cp opens as its own descriptor), if not null.
void keepInheritedFromExec(const char* keptPath);

// Closes every descriptor above standard error but the count in kept.
void closeAllBut(const int* kept, int count);
