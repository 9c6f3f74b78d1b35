#include <sys/mount.h>

#include <cstdio>
#include <cstring>
#include <mntent.h>

namespace macosStandIn {

int getfsstat(struct statfs* buf, int bufsize, int /*flags*/)
{
    FILE* table = setmntent("/proc/mounts", "r");
    if (table == nullptr) {
        return -1;
    }
    int capacity = buf == nullptr ? 0 : bufsize / static_cast<int>(sizeof(struct statfs));
    int count = 0;
    while (const mntent* entry = getmntent(table)) {
        if (buf != nullptr) {
            if (count == capacity) {
                break;
            }
            std::snprintf(buf[count].f_mntonname, sizeof buf[count].f_mntonname, "%s", entry->mnt_dir);
        }
        ++count;
    }
    endmntent(table);
    return count;
}

} // namespace macosStandIn
