// The macOS listing: the mounted file systems come from getfsstat.
#include "mountLookup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Room for file systems mounted between counting and filling; a table that comes
// back full may have missed some, so it is counted and filled again.
constexpr int kSpareRecords = 16;
constexpr int kFillAttempts = 4;

[[noreturn]] void failListing()
{
    std::perror("getfsstat");
    std::exit(1);
}

} // namespace

void listMountPoints(MountDirectoryVisitor visit, void* context)
{
    for (int attempt = 0; attempt < kFillAttempts; ++attempt) {
        int count = getfsstat(nullptr, 0, MNT_WAIT);
        if (count < 0) {
            failListing();
        }
        int capacity = count + kSpareRecords;
        struct statfs* table = static_cast<struct statfs*>(std::calloc(capacity, sizeof(struct statfs)));
        if (table == nullptr) {
            std::perror("calloc");
            std::exit(1);
        }
        int filled = getfsstat(table, static_cast<int>(capacity * sizeof(struct statfs)), MNT_WAIT);
        if (filled < 0) {
            std::free(table);
            failListing();
        }
        if (filled < capacity) {
            for (int index = 0; index < filled; ++index) {
                visit(table[index].f_mntonname, context);
            }
            std::free(table);
            return;
        }
        std::free(table);
    }
    std::printf("the mounted file systems kept changing while they were listed; please try again\n");
    std::exit(1);
}
