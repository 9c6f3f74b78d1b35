// mirelto: copies a file onto the board whose drive is mounted at a directory
// containing a given fragment.  mirelto -I app.bin -O BOARD
#include "mirelto.h"

#include "deviceCopy.h"
#include "mountLookup.h"
#include "terminalText.h"

#include <cstdio>
#include <cstring>

namespace {

// The build chooses the command-line variant: the macOS tool checks the argument
// count up front and words its unknown-option line differently.
constexpr bool kCheckArgumentCount = MIRELTO_MACOS_VARIANT;
constexpr const char* kUnknownOption = MIRELTO_MACOS_VARIANT ? "error: unknown option " : "unknown option ";

// Takes the value of option name into field; a value that does not fit is rejected.
int takeOptionValue(const char* name, const char* value, PathField& field, bool& given)
{
    std::size_t length = std::strlen(value);
    if (length > kPathFieldMaxLength) {
        std::printf("value of %s is longer than %zu bytes\n", name, kPathFieldMaxLength);
        return -1;
    }
    std::memcpy(field, value, length + 1);
    given = true;
    return 0;
}

void printUsage()
{
    std::printf("usage: mirelto -I FILE -O FRAGMENT\n"
                "Copies FILE, usually a firmware image, onto the board whose drive is mounted at\n"
                "a directory containing FRAGMENT, and ends with status 0 once the image is on it.\n"
                "\n"
                "  -I FILE       the file to copy\n"
                "  -O FRAGMENT   any part of the drive's mount directory; when several match, the\n"
                "                one listed last in the mount table wins. A trailing / names\n"
                "                whole directory names: BOARD/, ana/BOARD/ and /media/ana/BOARD/\n"
                "                pick /media/ana/BOARD, not BOARD1, ROBOARD or FULLBOARD; OARD/\n"
                "                matches nothing. To name one drive exactly, give its whole\n"
                "                mount directory with a trailing /.\n"
                "  -h, --help    show this help\n"
                "  --version     show the version\n"
                "\n"
                "See man mirelto for every message and status.\n");
}

// --help, -h or --version alone on the command line: 0 once answered, -1 otherwise.
int answerQuestion(int argc, char** argv)
{
    if (argc != 2) {
        return -1;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        printUsage();
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("mirelto %s\n", MIRELTO_VERSION);
        return 0;
    }
    return -1;
}

int reportMissingOptions(const ToolOptions& options)
{
    int status = 0;
    if (!options.sourcePathGiven) {
        std::printf("missing option -I\n");
        status = -1;
    }
    if (!options.mountPatternGiven) {
        std::printf("missing option -O\n");
        status = -1;
    }
    return status;
}

} // namespace

int parseCommandLine(int argc, char** argv, ToolOptions& options)
{
    int status = 0;
    for (int index = 1; index < argc; ++index) {
        const char* argument = argv[index];
        bool hasValue = index + 1 < argc;
        if (hasValue && std::strcmp(argument, "-I") == 0) {
            ++index;
            if (takeOptionValue("-I", argv[index], options.sourcePath, options.sourcePathGiven) != 0) {
                status = -1;
            }
        } else if (hasValue && std::strcmp(argument, "-O") == 0) {
            ++index;
            if (takeOptionValue("-O", argv[index], options.mountPattern, options.mountPatternGiven) != 0) {
                status = -1;
            }
        } else {
            printShown(kUnknownOption, argument, "\n");
            status = -1;
        }
    }
    return status;
}

int main(int argc, char** argv)
{
    if (answerQuestion(argc, argv) == 0) {
        return 0;
    }
    int status = 0;
    if (kCheckArgumentCount && argc < 4) {
        std::printf("error: missing parameters\n");
        status = -1;
    }
    ToolOptions options = {};
    if (parseCommandLine(argc, argv, options) != 0) {
        status = -1;
    }
    // Only a command line accepted so far can still lack an option.
    if (status == 0 && reportMissingOptions(options) != 0) {
        status = -1;
    }
    if (status != 0) {
        return status;
    }

    MountMatch match = findMountPoint(options.mountPattern);
    if (!match.found) {
        printShown("", options.mountPattern, " not found. please ensure the device is correctly connected\n");
        return -1;
    }
    if (match.mountPointTooLong) {
        printShown("the mount directory matching ", options.mountPattern, "");
        std::printf(" is longer than %zu bytes\n", kPathFieldMaxLength);
        return -1;
    }
    return copyToDevice(options.sourcePath, match.mountPoint);
}
