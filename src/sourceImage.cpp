/*
 * Stamps the source file and later compares a fresh stamp with that one, so noteSource has to run
 * before sourceChanged can tell anything.
 */
#include "sourceImage.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The stamp of the file at path, following symbolic links as cp does: false when there is none.
bool stampPath(const char* path, CopyStamp& stamp)
{
    struct stat found;
    if (stat(path, &found) != 0) {
        return false;
    }
    stamp = stampOf(found);
    return true;
}

} // namespace

SourceImage noteSource(const char* sourcePath)
{
    SourceImage source = {};
    if (!stampPath(sourcePath, source.stamp)) {
        source.error = errno;
        return source;
    }
    source.directory = S_ISDIR(source.stamp.mode);
    source.noted = S_ISREG(source.stamp.mode);
    if (source.noted) {
        int readable = open(sourcePath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        source.readable = readable >= 0;
        // A lease that another process holds makes the non-blocking open fail with EWOULDBLOCK:
        // readable is then false, yet error stays 0.
        source.error = readable >= 0 || errno == EWOULDBLOCK ? 0 : errno;
        if (readable >= 0) {
            close(readable);
        }
    }
    return source;
}

bool sourceChanged(const SourceImage& source, const char* sourcePath)
{
    if (!source.noted) {
        return false;
    }
    CopyStamp now;
    if (!stampPath(sourcePath, now)) {
        // A stat that fails for whatever reason, not just a missing file, counts as a change.
        return true;
    }
    return !sameStamp(now, source.stamp);
}
