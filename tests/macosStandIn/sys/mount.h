// Stand-in for the few macOS file-system calls that the macOS build uses, so that
// its listing code builds and runs on Linux in the tests. It answers from the real
// mount table of the calling process ("/proc/self/mounts"), one record per entry.
// MIRELTO_STANDIN_UNCOUNTED=N makes the count (a null buffer) answer N fewer than
// there are, as if N file systems were mounted between the count and the fill;
// MIRELTO_STANDIN_UNCOUNTED_CALLS=K does so on the first K counts only.
// getfsstat, statfs and fstatfs name a volume by its mount: f_fsid is the unique Linux mount
// ID of the mount that holds the path, f_mntonname that mount's directory (and
// getfsstat's f_mntfromname its source).
// It lives in a namespace of its own so that it never meets glibc's struct statfs.
#pragma once

namespace macosStandIn {

constexpr int kMountDirectorySize = 1024;

struct fsid {
    int val[2];
};

struct statfs {
    struct fsid f_fsid;
    char f_mntonname[kMountDirectorySize];
    char f_mntfromname[kMountDirectorySize];  // the mount's source, as the table names it
};

// With a null buffer: the number of mounted file systems. Otherwise fills at most
// bufsize / sizeof(struct statfs) records and returns how many it filled.
// -1 with errno set when the table cannot be read.
int getfsstat(struct statfs* buf, int bufsize, int flags);
// The volume that holds path, or the open file fd: 0, or -1 with errno set. The
// function shares its name with the record, as on macOS.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
int statfs(const char* path, struct statfs* buf);
#pragma GCC diagnostic pop
int fstatfs(int fd, struct statfs* buf);

} // namespace macosStandIn

using macosStandIn::getfsstat;
using macosStandIn::fstatfs;
using macosStandIn::statfs;

#define MNT_WAIT 1
#define MNT_NOWAIT 2

// macOS asks the device itself to write its cache with F_FULLFSYNC, and turns the
// cache off for one file with F_NOCACHE. Linux has neither: the stand-in's fcntl
// takes them (see getfsstat.cpp).
// macOS names a file's times in struct stat st_mtimespec and st_ctimespec.
#define st_mtimespec st_mtim
#define st_ctimespec st_ctim

#ifndef F_FULLFSYNC
#define F_FULLFSYNC 51
#endif
#ifndef F_NOCACHE
#define F_NOCACHE 48
#endif
