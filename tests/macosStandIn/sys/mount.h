// Stand-in for the few macOS file-system calls that the macOS build uses, so that
// its listing code builds and runs on Linux in the tests. It answers from the real
// mount table of the calling process ("/proc/mounts"), one record per entry.
// MIRELTO_STANDIN_UNCOUNTED=N makes the count (a null buffer) answer N fewer than
// there are, as if N file systems were mounted between the count and the fill;
// MIRELTO_STANDIN_UNCOUNTED_CALLS=K does so on the first K counts only.
// It lives in a namespace of its own so that it never meets glibc's struct statfs.
#pragma once

namespace macosStandIn {

constexpr int kMountDirectorySize = 1024;

struct statfs {
    char f_mntonname[kMountDirectorySize];
};

// With a null buffer: the number of mounted file systems. Otherwise fills at most
// bufsize / sizeof(struct statfs) records and returns how many it filled.
// -1 with errno set when the table cannot be read.
int getfsstat(struct statfs* buf, int bufsize, int flags);

} // namespace macosStandIn

using macosStandIn::getfsstat;
using macosStandIn::statfs;

#define MNT_WAIT 1
#define MNT_NOWAIT 2

// macOS asks the device itself to write its cache with this fcntl. Linux has no such
// request: the stand-in's fcntl takes it (see getfsstat.cpp).
#ifndef F_FULLFSYNC
#define F_FULLFSYNC 51
#endif
