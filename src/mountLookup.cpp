#include "mountLookup.h"

#include "terminalText.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// The byte at index of the directory with a "/" put after it, or -1 past that.
int byteWithSlashAfter(const char* directory, std::size_t directoryLength, std::size_t index)
{
    if (index < directoryLength) {
        return static_cast<unsigned char>(directory[index]);
    }
    return index == directoryLength ? '/' : -1;
}

// A fragment that ends with "/" (as path completion types it) names whole directory
// names: with a "/" put in front unless it has one, it must occur in the mount
// directory with a "/" put after it. So BOARD/ is /media/ana/BOARD and neither
// FULLBOARD nor BOARD1. Every other fragment matches anywhere in the directory.
bool containsPattern(const char* mountDirectory, const char* pattern)
{
    std::size_t patternLength = std::strlen(pattern);
    if (patternLength == 0 || pattern[patternLength - 1] != '/') {
        return std::strstr(mountDirectory, pattern) != nullptr;
    }
    bool slashInFront = pattern[0] != '/';
    std::size_t wholeLength = patternLength + (slashInFront ? 1 : 0);
    std::size_t directoryLength = std::strlen(mountDirectory);
    for (std::size_t start = 0; start + wholeLength <= directoryLength + 1; ++start) {
        std::size_t matched = 0;
        for (; matched < wholeLength; ++matched) {
            int wanted = slashInFront ? (matched == 0 ? '/' : static_cast<unsigned char>(pattern[matched - 1]))
                                      : static_cast<unsigned char>(pattern[matched]);
            if (byteWithSlashAfter(mountDirectory, directoryLength, start + matched) != wanted) {
                break;
            }
        }
        if (matched == wholeLength) {
            return true;
        }
    }
    return false;
}

// Whether the fragment is the whole mount directory, with or without a "/" after it.
// "/" alone stays a fragment that every directory contains.
bool isWholeDirectory(const char* mountDirectory, const char* pattern)
{
    std::size_t directoryLength = std::strlen(mountDirectory);
    if (std::strcmp(pattern, "/") == 0 || std::strncmp(mountDirectory, pattern, directoryLength) != 0) {
        return false;
    }
    const char* rest = pattern + directoryLength;
    return rest[0] == '\0' || (rest[0] == '/' && rest[1] == '\0');
}

} // namespace

void considerMountDirectory(MountMatch& match, const char* mountPattern, const char* mountDirectory)
{
    // The drive at the directory that the fragment names whole is that drive, though
    // a later directory (its BOARD1) contains the fragment too.
    bool exact = isWholeDirectory(mountDirectory, mountPattern);
    if ((match.exact && !exact) || (!exact && !containsPattern(mountDirectory, mountPattern))) {
        return;
    }
    match.found = true;
    match.exact = exact;
    std::size_t length = std::strlen(mountDirectory);
    // Never keep a shortened path: the copy would go somewhere else.
    match.mountPointTooLong = length > kPathFieldMaxLength;
    if (!match.mountPointTooLong) {
        std::memcpy(match.mountPoint, mountDirectory, length + 1);
    }
}

namespace {

struct SearchState {
    MountMatch* match;
    const char* mountPattern;
};

void visitMountDirectory(const char* mountDirectory, void* context)
{
    SearchState* search = static_cast<SearchState*>(context);
    considerMountDirectory(*search->match, search->mountPattern, mountDirectory);
}

struct EverySearch {
    EveryMatch* matches;
    const char* mountPattern;
};

void collectMountDirectory(const char* mountDirectory, void* context)
{
    EverySearch* search = static_cast<EverySearch*>(context);
    MountMatch match = {};
    considerMountDirectory(match, search->mountPattern, mountDirectory);
    EveryMatch& matches = *search->matches;
    if (!match.found || (matches.exact && !match.exact)) {
        return;
    }
    if (match.exact && !matches.exact) {
        matches.count = 0;
        matches.tooMany = false;
        matches.tooLong = 0;
        matches.exact = true;
    }
    if (match.mountPointTooLong) {
        ++matches.tooLong;
        return;
    }
    // One drive per directory: a drive mounted over another at its directory, which
    // the table lists later, is the one that the directory leads to.
    for (int earlier = 0; earlier < matches.count; ++earlier) {
        if (std::strcmp(matches.mountPoints[earlier], match.mountPoint) == 0) {
            --matches.count;
            std::memmove(matches.mountPoints[earlier], matches.mountPoints[earlier + 1],
                         static_cast<std::size_t>(matches.count - earlier) * sizeof matches.mountPoints[0]);
            break;
        }
    }
    if (matches.count == kMatchesMost) {
        matches.tooMany = true;
    } else {
        std::memcpy(matches.mountPoints[matches.count++], match.mountPoint, sizeof match.mountPoint);
    }
}

} // namespace

void reportNotFound(const char* mountPattern, bool hintListing)
{
    printShown("", mountPattern, " not found. please ensure the device is correctly connected\n");
    // Only for a person: a script that reads the line gets it alone.
    if (hintListing && isatty(STDOUT_FILENO) == 1) {
        std::printf("mirelto --list -O FRAGMENT shows which drives a fragment matches\n");
    }
}

void findEveryMountPoint(const char* mountPattern, EveryMatch& matches)
{
    matches.count = 0;
    matches.tooMany = false;
    matches.tooLong = 0;
    matches.exact = false;
    EverySearch search = {&matches, mountPattern};
    listMountPoints(collectMountDirectory, &search);
}

void reportTooLong(const char* mountPattern, const char* outcome)
{
    printShown("a mount directory matching ", mountPattern, "");
    std::printf(" is longer than %zu bytes: %s\n", kPathFieldMaxLength, outcome);
}

MountMatch findMountPoint(const char* mountPattern)
{
    MountMatch match = {};
    SearchState search = {&match, mountPattern};
    listMountPoints(visitMountDirectory, &search);
    return match;
}

// The Linux listing; the macOS build takes its own from mountLookupMacos.
#if !MIRELTO_MACOS_VARIANT

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mntent.h>

namespace {

// The kernel writes the source and the mount directory first, each at most
// PATH_MAX - 1 bytes before blanks, tabs, newlines and backslashes become four-byte
// escapes. A line buffer that holds both in full means that a line too long for it
// is only ever cut in the fields after the mount directory, which the search ignores.
constexpr std::size_t kLineBufferSize = 2 * 4 * PATH_MAX + 2;
char lineBuffer[kLineBufferSize];

} // namespace

void listMountPoints(MountDirectoryVisitor visit, void* context)
{
    FILE* table = setmntent("/proc/mounts", "r");
    // procfs mounted with subset=pid (services with ProcSubset=pid) has no
    // /proc/mounts, only the process's own table that it links to.
    if (table == nullptr && errno == ENOENT) {
        table = setmntent("/proc/self/mounts", "r");
    }
    if (table == nullptr) {
        std::perror("setmntent");
        std::exit(1);
    }
    // A large table is read in a few big reads rather than one per 4 KiB.
    static char readBuffer[64 * 1024];
    std::setvbuf(table, readBuffer, _IOFBF, sizeof readBuffer);
    mntent entry;
    while (getmntent_r(table, &entry, lineBuffer, sizeof lineBuffer) != nullptr) {
        visit(entry.mnt_dir, context);
    }
    endmntent(table);
}

#endif
