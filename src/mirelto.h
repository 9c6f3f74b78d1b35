// Shared records of the tool: every value of a run lives in these fixed fields.
#pragma once

#include <cstddef>

// A path or pattern: at most 255 bytes and a terminating zero byte.
constexpr std::size_t kPathFieldSize = 256;
constexpr std::size_t kPathFieldMaxLength = kPathFieldSize - 1;
using PathField = char[kPathFieldSize];

struct ToolOptions {
    PathField sourcePath;
    PathField mountPattern;
    bool sourcePathGiven;
    bool mountPatternGiven;
};

struct MountMatch {
    bool found;
    // Set when the chosen (last matching) mount directory does not fit in mountPoint.
    bool mountPointTooLong;
    PathField mountPoint;
};

// Command line: fills options and returns 0, or -1 after one line per rejected argument.
int parseCommandLine(int argc, char** argv, ToolOptions& options);
