// What the macOS mount table (mountLookupMacos) and the macOS drive calls
// (driveMacos) share: how a volume is named. macOS build only.
#pragma once

#include <sys/mount.h>

// A volume's identity: its file-system ID, which getfsstat, statfs and fstatfs all
// give (from its device's number, so a volume mounted again keeps it).
inline unsigned long long volumeIdOf(const struct statfs& volume)
{
    return static_cast<unsigned long long>(static_cast<unsigned int>(volume.f_fsid.val[0])) << 32 |
           static_cast<unsigned int>(volume.f_fsid.val[1]);
}
