#include "deviceCopy.h"

#include "sourceImage.h"
#include "terminalText.h"
#include "toolRecords.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

void makeOperandLocal(const char* path, const char* name, OperandField& operand)
{
    char joined[2 * kPathFieldSize];
    std::size_t length = std::strlen(path);
    bool slash = name != nullptr && (length == 0 || path[length - 1] != '/');
    std::snprintf(joined, sizeof joined, "%s%s%s", path, slash ? "/" : "", name != nullptr ? name : "");
    const char* colon = std::strchr(joined, ':');
    const char* firstSlash = std::strchr(joined, '/');
    bool readAsHost = colon != nullptr && (firstSlash == nullptr || colon < firstSlash);
    bool needsPrefix = joined[0] != '/' && (joined[0] == '-' || readAsHost);
    std::snprintf(operand, sizeof operand, "%s%s", needsPrefix ? "./" : "", joined);
}

namespace {

// Whether program is an executable file in a directory of the search path.
bool onSearchPath(const char* program)
{
    const char* searchPath = std::getenv("PATH");
    // What posix_spawnp takes where PATH is unset.
    const char* directories = searchPath != nullptr ? searchPath : "/bin:/usr/bin";
    for (const char* start = directories;; ++start) {
        const char* end = std::strchr(start, ':');
        std::size_t length = end == nullptr ? std::strlen(start) : static_cast<std::size_t>(end - start);
        char candidate[2 * kPathFieldSize];
        // An empty entry is the working directory.
        int written = std::snprintf(candidate, sizeof candidate, "%.*s%s%s", static_cast<int>(length), start,
                                    length == 0 ? "." : "", "/");
        if (written > 0 && static_cast<std::size_t>(written) + std::strlen(program) < sizeof candidate) {
            std::strcat(candidate, program);
            struct stat found;
            if (stat(candidate, &found) == 0 && S_ISREG(found.st_mode) && access(candidate, X_OK) == 0) {
                return true;
            }
        }
        if (end == nullptr) {
            return false;
        }
        start = end;
    }
}

// scp copies between local paths with cp: both must be there. Says which is not.
bool programsAtHand()
{
    constexpr const char* kPrograms[][2] = {{"scp", "openssh-client"}, {"cp", "coreutils"}};
    for (const auto& program : kPrograms) {
        if (!onSearchPath(program[0])) {
            std::printf("%s was not found on the search path; on Debian it comes with %s\n", program[0], program[1]);
            return false;
        }
    }
    return true;
}

} // namespace

bool copyNeedsAtHand(const char* sourcePath, SourceImage& source)
{
    source = noteSource(sourcePath);
    if (source.directory) {
        // cp would say "-r not specified", an option that this tool does not have.
        printShown("", sourcePath, " is a directory, not a file: nothing was copied\n");
        return false;
    }
    // Missing or unreadable: said in the tool's own words, before scp and cp speak.
    if (source.error != 0) {
        printShown("", sourcePath, ": ");
        std::printf("%s: nothing was copied\n", std::strerror(source.error));
        return false;
    }
    return programsAtHand();
}

void announceCopy(const char* sourcePath, const char* mountPoint)
{
    std::fputs("copying ", stdout);
    putShown(sourcePath, stdout);
    std::fputs(" to ", stdout);
    putShown(mountPoint, stdout);
    std::fputs("\n", stdout);
}
