// The macOS mount table: the mounted file systems come from getfsstat.
#include "mountLookup.h"
#include "mountLookupMacos.h"

#include <cerrno>
#include <cstdlib>
#include <sys/mount.h>

namespace {

// Room for file systems mounted between counting and filling; a table that comes
// back full may have missed some, so it is counted and filled again.
constexpr int kSpareRecords = 16;
constexpr int kFillAttempts = 4;

} // namespace

MountTableRead listMounts(MountListing listing, MountVisitor visit, void* context, const char*& failedCall)
{
    int flags = listing == MountListing::search ? MNT_WAIT : MNT_NOWAIT;
    failedCall = "getfsstat";
    for (int attempt = 0; attempt < kFillAttempts; ++attempt) {
        int count = getfsstat(nullptr, 0, flags);
        if (count < 0) {
            return MountTableRead::unreadable;
        }
        int capacity = count + kSpareRecords;
        struct statfs* table = static_cast<struct statfs*>(std::calloc(capacity, sizeof(struct statfs)));
        if (table == nullptr) {
            failedCall = "calloc";
            return MountTableRead::unreadable;
        }
        int filled = getfsstat(table, static_cast<int>(capacity * sizeof(struct statfs)), flags);
        if (filled < 0) {
            int error = errno;
            std::free(table);
            errno = error;
            return MountTableRead::unreadable;
        }
        if (filled < capacity) {
            for (int index = 0; index < filled; ++index) {
                MountEntry entry = {table[index].f_mntonname, volumeIdOf(table[index]), table[index].f_mntfromname};
                visit(entry, context);
            }
            std::free(table);
            return MountTableRead::listed;
        }
        std::free(table);
    }
    return MountTableRead::keptChanging;
}
