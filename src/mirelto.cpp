// mirelto: copies a file onto the board whose drive is mounted at a directory
// containing a given fragment.  mirelto -I app.bin -O BOARD
#include "mirelto.h"

#include "boardRun.h"
#include "descriptors.h"
#include "eachBoard.h"
#include "everyBoard.h"
#include "jsonLines.h"
#include "mountLookup.h"
#include "terminalText.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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

// The value of --serial or --port: the whole serial number or port path, which
// an empty one cannot be.
int takeDeviceValue(const char* name, const char* value, PathField& field, bool& given)
{
    if (value[0] == '\0') {
        std::printf("%s takes the board's whole %s, not an empty one\n", name,
                    name[2] == 's' ? "serial number" : "port path (such as 1-4.2)");
        return -1;
    }
    return takeOptionValue(name, value, field, given);
}

// The value of --name: a plain file name, for the copy in the drive's top folder.
int takeCopyName(const char* value, ToolOptions& options)
{
    bool plain = value[0] != '\0' && std::strchr(value, '/') == nullptr && std::strcmp(value, ".") != 0 &&
                 std::strcmp(value, "..") != 0;
    if (!plain) {
        printShown("--name takes a plain file name (no /, not . or ..), not ", value, "\n");
        return -1;
    }
    return takeOptionValue("--name", value, options.copyName, options.copyNameGiven);
}

constexpr int kMostWholeDigits = 9;
constexpr long long kTooManySeconds = -2;

// A decimal number of seconds, 0 or more, fractions allowed ("2", "0.5", ".25"),
// in milliseconds (a fraction finer than that is dropped); kTooManySeconds for one
// with more than nine digits before the point, -1 for anything else.
long long parseSeconds(const char* text)
{
    long long whole = 0;
    int wholeDigits = 0;
    const char* at = text;
    for (; *at >= '0' && *at <= '9'; ++at, ++wholeDigits) {
        // Past the digits that may be taken only the count matters: no overflow.
        if (wholeDigits < kMostWholeDigits) {
            whole = whole * 10 + (*at - '0');
        }
    }
    long long thousandths = 0;
    int fractionDigits = 0;
    if (*at == '.') {
        for (++at; *at >= '0' && *at <= '9'; ++at, ++fractionDigits) {
            if (fractionDigits < 3) {
                thousandths = thousandths * 10 + (*at - '0');
            }
        }
        for (int digit = fractionDigits; digit < 3; ++digit) {
            thousandths *= 10;
        }
    }
    if (*at != '\0' || wholeDigits + fractionDigits == 0) {
        return -1;
    }
    return wholeDigits > kMostWholeDigits ? kTooManySeconds : whole * 1000 + thousandths;
}

// Takes the seconds of option name (--wait or --verdict) into milliseconds.
int takeSeconds(const char* name, const char* value, long long& milliseconds)
{
    milliseconds = parseSeconds(value);
    if (milliseconds == kTooManySeconds) {
        std::printf("%s takes a number of seconds up to 999999999, not ", name);
        printShown("", value, "\n");
        return -1;
    }
    if (milliseconds < 0) {
        std::printf("%s takes a number of seconds, not ", name);
        printShown("", value, "\n");
        return -1;
    }
    return 0;
}

// The value of --count: a whole number of boards, 1 to 999999999.
int takeBoardCount(const char* value, ToolOptions& options)
{
    long long count = parseSeconds(value);
    bool whole = count >= 1000 && count % 1000 == 0 && std::strchr(value, '.') == nullptr;
    if (!whole) {
        printShown("--count takes a number of boards, 1 to 999999999, not ", value, "\n");
        return -1;
    }
    options.boardCount = count / 1000;
    return 0;
}

// Whether argument is the option name followed by "=VALUE"; value then points at VALUE.
bool withValue(const char* argument, const char* name, const char*& value)
{
    std::size_t length = std::strlen(name);
    if (std::strncmp(argument, name, length) != 0 || argument[length] != '=') {
        return false;
    }
    value = argument + length + 1;
    return true;
}

void printUsage()
{
    std::printf("usage: mirelto -I FILE -O FRAGMENT [--serial SERIAL] [--port PORT]\n"
                "               [--name NAME] [--all | --each [--count N]] [--wait SECONDS]\n"
                "               [--verdict SECONDS] [--json]\n"
                "       mirelto -I FILE (--serial SERIAL | --port PORT) [-O FRAGMENT] [...]\n"
                "       mirelto -O FRAGMENT --list [--serial SERIAL] [--port PORT]\n"
                "               [--wait SECONDS] [--json]\n"
                "Copies FILE, usually a firmware image, onto the board whose drive is mounted at\n"
                "a directory containing FRAGMENT, and ends with status 0 once the image is on it.\n"
                "\n"
                "  -I FILE            the file to copy\n"
                "  -O FRAGMENT        any part of the drive's mount directory; when several\n"
                "                     match, the one listed last in the mount table wins. A\n"
                "                     trailing / names whole directory names: BOARD/,\n"
                "                     ana/BOARD/ and /media/ana/BOARD/ pick /media/ana/BOARD,\n"
                "                     not BOARD1, ROBOARD or FULLBOARD; OARD/ matches nothing.\n"
                "                     A whole mount directory (/media/ana/BOARD, with or\n"
                "                     without a trailing /) names that one drive exactly.\n"
                "  --serial SERIAL    only the drive whose USB device has this whole serial\n"
                "                     number; -O may then be left out\n"
                "  --port PORT        only the drive whose USB device is at this whole port\n"
                "                     path (bus and ports, as 1-4.2); -O may then be left out\n"
                "  --name NAME        the copy's file name on the board (default: the last\n"
                "                     part of FILE; give it for a source such as <(...))\n"
                "  --wait SECONDS     when no drive matches, wait up to SECONDS (at most\n"
                "                     999999999, fractions allowed) for one to be mounted;\n"
                "                     with --each, end once no new board has come for SECONDS\n"
                "  --verdict SECONDS  after the image, wait up to SECONDS for the board's own\n"
                "                     report: a FAIL.TXT on its drive (held meanwhile), or on\n"
                "                     its drive shown again: a new drive of its USB device,\n"
                "                     at any directory; without a device, at its directory\n"
                "                     with the number taken off (BOARD for BOARD1), alone or\n"
                "                     with any number (BOARD2, \"BOARD 2\"); its first line,\n"
                "                     and status 255\n"
                "  --all              flash every board whose directory matches, all at once;\n"
                "                     status 0 once every one has the image. FILE must be a\n"
                "                     regular file: it is read once for each board\n"
                "  --each             flash each matching board once, as it is plugged in\n"
                "                     (several at once when they come together), until stopped,\n"
                "                     --count boards are done, or --wait passes without a new\n"
                "                     one; a line for each board, and a last line. FILE must\n"
                "                     be a regular file\n"
                "  --count N          with --each: end once N boards are done\n"
                "  --list             print every drive that matches, in the table's order (the\n"
                "                     last is the one picked without --all), one a line: its\n"
                "                     directory, serial, port and VENDOR:PRODUCT, apart by\n"
                "                     tabs; - for what is unknown\n"
                "  --json             standard output holds JSON Lines alone: one object for\n"
                "                     each board's outcome (or drive listed) as soon as it is\n"
                "                     known; the lines for people go to standard error\n"
                "  -h, --help         show this help\n"
                "  --version          show the version\n"
                "\n"
                "See man mirelto for every message and status.\n");
}

// --help, -h or --version alone on the command line: 0 once answered (1 when the
// answer could not be written, as into /dev/full), -1 when it is no question.
int answerQuestion(int argc, char** argv)
{
    if (argc != 2) {
        return -1;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        printUsage();
        return standardOutputWritten() ? 0 : 1;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("mirelto %s\n", MIRELTO_VERSION);
        return standardOutputWritten() ? 0 : 1;
    }
    return -1;
}

int reportMissingOptions(const ToolOptions& options)
{
    int status = 0;
    // --list copies nothing.
    if (!options.sourcePathGiven && !options.listOnly) {
        std::printf("missing option -I\n");
        status = -1;
    }
    // A serial number or a port names the board wherever its drive is mounted.
    if (!options.mountPatternGiven && !options.serialGiven && !options.portGiven) {
        std::printf("missing option -O\n");
        status = -1;
    }
    int modes = options.everyBoard + options.listOnly + options.eachBoard;
    if (modes > 1) {
        std::printf("--all, --each and --list go one at a time\n");
        status = -1;
    }
    if (options.boardCount >= 0 && !options.eachBoard) {
        std::printf("--count goes with --each\n");
        status = -1;
    }
    return status;
}

// The copy's file name without --name: the last part of the source path.
const char* lastPathComponent(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// A caller may start the tool with standard input, output or error closed (<&-,
// >&-). The next file that the tool opens would then get that number: the drive's
// hold would be read as input, or written to as output, and the drive's worker
// would put its own output over it. Each one closed is opened on /dev/null.
void openClosedStandardStreams()
{
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) < 0 && errno == EBADF) {
            // The lowest free number: this one, as those below it are open.
            int opened = open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != descriptor) {
                close(opened);
            }
        }
    }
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
        } else if (const char* name = nullptr; withValue(argument, "--name", name)) {
            status = takeCopyName(name, options) != 0 ? -1 : status;
        } else if (hasValue && std::strcmp(argument, "--name") == 0) {
            ++index;
            status = takeCopyName(argv[index], options) != 0 ? -1 : status;
        } else if (std::strcmp(argument, "--all") == 0) {
            options.everyBoard = true;
        } else if (std::strcmp(argument, "--list") == 0) {
            options.listOnly = true;
        } else if (std::strcmp(argument, "--each") == 0) {
            options.eachBoard = true;
        } else if (std::strcmp(argument, "--json") == 0) {
            options.jsonLines = true;
        } else if (const char* count = nullptr; withValue(argument, "--count", count)) {
            status = takeBoardCount(count, options) != 0 ? -1 : status;
        } else if (hasValue && std::strcmp(argument, "--count") == 0) {
            ++index;
            status = takeBoardCount(argv[index], options) != 0 ? -1 : status;
        } else if (const char* device = nullptr; withValue(argument, "--serial", device) ||
                                                 (hasValue && std::strcmp(argument, "--serial") == 0)) {
            device = device != nullptr ? device : argv[++index];
            status = takeDeviceValue("--serial", device, options.serial, options.serialGiven) != 0 ? -1 : status;
        } else if (withValue(argument, "--port", device) || (hasValue && std::strcmp(argument, "--port") == 0)) {
            device = device != nullptr ? device : argv[++index];
            status = takeDeviceValue("--port", device, options.port, options.portGiven) != 0 ? -1 : status;
        } else if (const char* seconds = nullptr; withValue(argument, "--wait", seconds)) {
            status = takeSeconds("--wait", seconds, options.waitMilliseconds) != 0 ? -1 : status;
        } else if (withValue(argument, "--verdict", seconds)) {
            status = takeSeconds("--verdict", seconds, options.verdictMilliseconds) != 0 ? -1 : status;
        } else if (hasValue && (std::strcmp(argument, "--wait") == 0 || std::strcmp(argument, "--verdict") == 0)) {
            ++index;
            long long& milliseconds = argument[2] == 'w' ? options.waitMilliseconds : options.verdictMilliseconds;
            status = takeSeconds(argument, argv[index], milliseconds) != 0 ? -1 : status;
        } else {
            printShown(kUnknownOption, argument, "\n");
            status = -1;
        }
    }
    return status;
}

int main(int argc, char** argv)
{
    openClosedStandardStreams();
    int answered = answerQuestion(argc, argv);
    if (answered >= 0) {
        return answered;
    }
    int status = 0;
    if (kCheckArgumentCount && argc < 4) {
        std::printf("error: missing parameters\n");
        status = -1;
    }
    ToolOptions options = {};
    options.waitMilliseconds = -1;
    options.verdictMilliseconds = -1;
    options.boardCount = -1;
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
    // What the caller left open reaches none of the tool's children, but the source
    // given as <(...) that cp opens by its number.
    keepInheritedFromExec(options.sourcePathGiven ? options.sourcePath : nullptr);
    if (!options.copyNameGiven) {
        std::strcpy(options.copyName, lastPathComponent(options.sourcePath));
    }
    // The caller's standard output takes the JSON Lines alone: every line for
    // people, the tool's and scp's, goes to standard error instead.
    if (options.jsonLines) {
        sendJsonLinesTo(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        dup2(STDERR_FILENO, STDOUT_FILENO);
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    if (options.listOnly) {
        return listEveryBoard(options);
    }
    if (options.everyBoard) {
        return flashEveryBoard(options);
    }
    if (options.eachBoard) {
        return flashEachBoard(options);
    }
    return options.jsonLines ? flashOneBoardAsJson(options) : flashOneBoard(options);
}
