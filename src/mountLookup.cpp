#include "mountLookup.h"

#include "terminalText.h"

#include <cstdio>
#include <cstdlib>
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

void visitMountDirectory(const MountEntry& entry, void* context)
{
    SearchState* search = static_cast<SearchState*>(context);
    considerMountDirectory(*search->match, search->mountPattern, entry.directory);
}

struct EverySearch {
    EveryMatch* matches;
    DriveWanted wanted;
    bool withDevices;
    // For the single run's pick, which is the last match: a full list makes way for
    // a later match, and whether that last one does not fit is kept.
    bool keepLatest;
    bool lastTooLong;
};

// Drops the match at directory, if any: a drive mounted over it there, which the
// table lists later, is the one that the directory leads to.
void dropMatchAt(EveryMatch& matches, const char* directory)
{
    for (int earlier = 0; earlier < matches.count; ++earlier) {
        if (std::strcmp(matches.mountPoints[earlier], directory) == 0) {
            --matches.count;
            std::size_t after = static_cast<std::size_t>(matches.count - earlier);
            std::memmove(matches.mountPoints[earlier], matches.mountPoints[earlier + 1], after * sizeof matches.mountPoints[0]);
            std::memmove(&matches.mounts[earlier], &matches.mounts[earlier + 1], after * sizeof matches.mounts[0]);
            std::memmove(&matches.devices[earlier], &matches.devices[earlier + 1], after * sizeof matches.devices[0]);
            return;
        }
    }
}

void collectMountDirectory(const MountEntry& entry, void* context)
{
    EverySearch* search = static_cast<EverySearch*>(context);
    MountMatch match = {};
    considerMountDirectory(match, search->wanted.mountPattern, entry.directory);
    EveryMatch& matches = *search->matches;
    if (!match.found || (matches.exact && !match.exact)) {
        return;
    }
    UsbDevice device = {};
    if (search->withDevices || wantsDevice(search->wanted)) {
        findUsbDevice(entry.device, device);
    }
    if (!isWantedDevice(device, search->wanted.serial, search->wanted.port)) {
        // Covered by a drive of another device, the wanted one there cannot be reached.
        if (!match.mountPointTooLong) {
            dropMatchAt(matches, match.mountPoint);
        }
        return;
    }
    if (match.exact && !matches.exact) {
        matches.count = 0;
        matches.tooMany = false;
        matches.tooLong = 0;
        matches.exact = true;
    }
    search->lastTooLong = match.mountPointTooLong;
    if (match.mountPointTooLong) {
        ++matches.tooLong;
        return;
    }
    dropMatchAt(matches, match.mountPoint);
    if (matches.count == kMatchesMost && search->keepLatest) {
        matches.tooMany = true;
        dropMatchAt(matches, matches.mountPoints[0]);
    }
    if (matches.count == kMatchesMost) {
        matches.tooMany = true;
    } else {
        matches.mounts[matches.count] = entry.mount;
        matches.devices[matches.count] = device;
        std::memcpy(matches.mountPoints[matches.count++], match.mountPoint, sizeof match.mountPoint);
    }
}

// The search's listing: a table that cannot be had ends the process, with the
// platform's line.
// withDevices: the device of each is wanted too (a listing that names them).
void listForSearch(MountVisitor visit, void* context, bool withDevices)
{
    const char* failedCall = "";
    MountTableRead read =
        listMounts(withDevices ? MountListing::identities : MountListing::search, visit, context, failedCall);
    if (read == MountTableRead::unreadable) {
        std::perror(failedCall);
        std::exit(1);
    }
    if (read == MountTableRead::keptChanging) {
        std::printf("the mounted file systems kept changing while they were listed; please try again\n");
        std::exit(1);
    }
}

} // namespace

void describeWanted(const DriveWanted& wanted, char* text, std::size_t size)
{
    bool serial = wanted.serial[0] != '\0';
    bool port = wanted.port[0] != '\0';
    std::snprintf(text, size, "%s%s%s%s%s", wanted.mountPattern[0] != '\0' || !wantsDevice(wanted) ? wanted.mountPattern : "a drive",
                  serial ? " with serial " : "", wanted.serial, port ? " at port " : "", wanted.port);
}

void reportNotFound(const DriveWanted& wanted, bool hintListing)
{
    char described[3 * kPathFieldSize + 64];
    describeWanted(wanted, described, sizeof described);
    printShown("", described, " not found. please ensure the device is correctly connected\n");
    // Only for a person: a script that reads the line gets it alone.
    if (hintListing && isatty(STDOUT_FILENO) == 1) {
        std::printf("mirelto --list -O FRAGMENT shows which drives a fragment matches\n");
    }
}

namespace {

void collectEveryMountPoint(EverySearch& search)
{
    EveryMatch& matches = *search.matches;
    matches.count = 0;
    matches.tooMany = false;
    matches.tooLong = 0;
    matches.exact = false;
    listForSearch(collectMountDirectory, &search, search.withDevices || wantsDevice(search.wanted));
}

} // namespace

void findEveryMountPoint(const DriveWanted& wanted, EveryMatch& matches, bool withDevices)
{
    EverySearch search = {&matches, wanted, withDevices, false, false};
    collectEveryMountPoint(search);
}

void reportTooLong(const DriveWanted& wanted, const char* outcome)
{
    char described[3 * kPathFieldSize + 64];
    describeWanted(wanted, described, sizeof described);
    printShown("a mount directory matching ", described, "");
    std::printf(" is longer than %zu bytes: %s\n", kPathFieldMaxLength, outcome);
}

namespace {

// With --serial or --port, the board is the last drive of that device that its
// directory leads to, in the list that --list and --all take theirs from: a drive
// beneath another device's drive there cannot be reached. As for any search, a
// last match that does not fit ends the run.
MountMatch findLastReachableOfDevice(const DriveWanted& wanted)
{
    static EveryMatch reachable;
    EverySearch search = {&reachable, wanted, false, true, false};
    collectEveryMountPoint(search);
    MountMatch match = {};
    match.exact = reachable.exact;
    if (search.lastTooLong) {
        match.found = true;
        match.mountPointTooLong = true;
    } else if (reachable.count > 0) {
        int last = reachable.count - 1;
        match.found = true;
        std::memcpy(match.mountPoint, reachable.mountPoints[last], sizeof match.mountPoint);
        match.mount = reachable.mounts[last];
    } else if (reachable.tooLong > 0) {
        match.found = true;
        match.mountPointTooLong = true;
    }
    return match;
}

} // namespace

MountMatch findMountPoint(const DriveWanted& wanted)
{
    if (wantsDevice(wanted)) {
        return findLastReachableOfDevice(wanted);
    }
    MountMatch match = {};
    SearchState search = {&match, wanted.mountPattern};
    listForSearch(visitMountDirectory, &search, false);
    return match;
}

// The Linux mount table; the macOS build takes its own from mountLookupMacos.
#if !MIRELTO_MACOS_VARIANT

#include <cerrno>
#include <climits>
#include <initializer_list>
#include <mntent.h>

namespace {

// The table that names each mount's ID and device:
// "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS ...". procfs mounted with
// subset=pid (services with ProcSubset=pid) keeps it: it is the process's own.
constexpr const char kIdentityTable[] = "/proc/self/mountinfo";

// The kernel writes two paths before the mount directory's end: the source and the
// mount directory (/proc/mounts), the root and the mount directory (mountinfo),
// each at most PATH_MAX - 1 bytes before blanks, tabs, newlines and backslashes
// become four-byte escapes. A buffer that holds both in full, read into in large
// pieces, always holds the fields up to the mount directory whole; the rest of a
// longer line is passed over.
constexpr std::size_t kFirstFieldsMost = 2 * 4 * PATH_MAX + 64;
constexpr std::size_t kTableBufferSize = 64 * 1024;
static_assert(kFirstFieldsMost < kTableBufferSize, "a line's first fields fit in the buffer");
char tableBuffer[kTableBufferSize + 1];

// The field that starts at at, ended in place; at moves past its blank.
char* takeField(char*& at, char* lineEnd)
{
    char* field = at;
    while (at < lineEnd && *at != ' ') {
        ++at;
    }
    if (at < lineEnd) {
        *at++ = '\0';
    } else {
        *at = '\0';
    }
    return field;
}

// Decodes, in place, the four escapes that the kernel writes in a path: blank as
// \040, tab as \011, newline as \012, backslash as \134 (as getmntent decodes them).
void decodeInPlace(char* path)
{
    char* to = path;
    for (const char* from = path; *from != '\0'; ++to) {
        char byte = *from;
        std::size_t taken = 1;
        if (byte == '\\') {
            for (const char* escape : {"\\040 ", "\\011\t", "\\012\n", "\\134\\"}) {
                if (std::strncmp(from, escape, 4) == 0) {
                    byte = escape[4];
                    taken = 4;
                }
            }
        }
        *to = byte;
        from += taken;
    }
    *to = '\0';
}

// One line of the table, [line, lineEnd), taken apart in place up to the mount
// directory: "SOURCE MOUNT-DIRECTORY ..." for the search, else mountinfo's.
void visitLine(MountListing listing, char* line, char* lineEnd, MountVisitor visit, void* context)
{
    char* at = line;
    MountEntry entry = {"", 0, ""};
    if (listing == MountListing::search) {
        takeField(at, lineEnd);
    } else {
        for (const char* digit = takeField(at, lineEnd); *digit >= '0' && *digit <= '9'; ++digit) {
            entry.mount = entry.mount * 10 + static_cast<unsigned long long>(*digit - '0');
        }
        takeField(at, lineEnd);  // the parent's ID
        entry.device = takeField(at, lineEnd);
        takeField(at, lineEnd);  // the root of the mount within its file system
    }
    char* directory = takeField(at, lineEnd);
    if (directory[0] == '\0') {
        return;
    }
    decodeInPlace(directory);
    entry.directory = directory;
    visit(entry, context);
}

char* lineEndIn(char* from, char* end)
{
    return static_cast<char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
}

// The table for listing, opened as the C library opens it (close-on-exec).
FILE* openMountTable(MountListing listing)
{
    if (listing == MountListing::identities) {
        return setmntent(kIdentityTable, "r");
    }
    FILE* table = setmntent("/proc/mounts", "r");
    // procfs mounted with subset=pid has no /proc/mounts, only the process's own
    // table that it links to.
    if (table == nullptr && errno == ENOENT) {
        table = setmntent("/proc/self/mounts", "r");
    }
    return table;
}

} // namespace

MountTableRead listMounts(MountListing listing, MountVisitor visit, void* context, const char*& failedCall)
{
    failedCall = "setmntent";
    FILE* table = openMountTable(listing);
    if (table == nullptr) {
        return MountTableRead::unreadable;
    }
    int descriptor = fileno(table);
    std::size_t held = 0;
    // Passing over the rest of a line longer than the buffer.
    bool passingOver = false;
    for (bool atEnd = false; !atEnd;) {
        ssize_t got = read(descriptor, tableBuffer + held, kTableBufferSize - held);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A read error ends the table, as it ends getmntent's.
        atEnd = got <= 0;
        held += got > 0 ? static_cast<std::size_t>(got) : 0;
        char* line = tableBuffer;
        char* end = tableBuffer + held;
        for (char* newline; (newline = lineEndIn(line, end)) != nullptr; line = newline + 1) {
            if (!passingOver) {
                visitLine(listing, line, newline, visit, context);
            }
            passingOver = false;
        }
        if (line == tableBuffer && held == kTableBufferSize) {
            if (!passingOver) {
                visitLine(listing, line, end, visit, context);
            }
            passingOver = true;
            held = 0;
        } else if (atEnd && line < end && !passingOver) {
            visitLine(listing, line, end, visit, context);
        } else {
            held = static_cast<std::size_t>(end - line);
            std::memmove(tableBuffer, line, held);
        }
    }
    endmntent(table);
    return MountTableRead::listed;
}

#endif
