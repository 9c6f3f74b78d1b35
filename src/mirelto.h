// The entry point: the command-line scan, then one board's run (boardRun), or
// --all, --each and --list (everyBoard).
#pragma once

#include "toolRecords.h"

// Command line: fills options and returns 0, or -1 after one line per rejected argument.
int parseCommandLine(int argc, char** argv, ToolOptions& options);
