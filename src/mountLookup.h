// Finding the board's drive among the mounted file systems: the fragment rule, the
// matches, and the platform's mount table (one listing, below every user of it).
#pragma once

#include "toolRecords.h"

// One mounted file system as the host's table lists it. The texts last until the
// next entry.
struct MountEntry {
    const char* directory;
    // Linux: the mount ID; macOS: the volume's file-system ID (what HeldDrive's mount
    // holds). 0 in a Linux listing for the search.
    unsigned long long mount;
    // Linux: the device number, "MAJOR:MINOR"; macOS: f_mntfromname ("/dev/disk4s1").
    // Empty in a Linux listing for the search.
    const char* device;
};
using MountVisitor = void (*)(const MountEntry& entry, void* context);

// What a listing is for. search: the directories (Linux takes them from
// /proc/mounts, which the kernel writes faster than the table with IDs; macOS has
// every file system asked for fresh statistics). identities: directory, mount and
// device of each (Linux: /proc/self/mountinfo), asking no drive anything, so that a
// drive that no longer answers cannot hold the look.
enum class MountListing { search, identities };

enum class MountTableRead { listed, unreadable, keptChanging };

// The one reader of the mount table (mountLookup on Linux, mountLookupMacos on
// macOS): calls visit for every mounted file system, in the table's order, and
// prints nothing. unreadable: failedCall names the call that failed, errno says
// why; keptChanging (macOS): the table grew on every one of four tries.
MountTableRead listMounts(MountListing listing, MountVisitor visit, void* context, const char*& failedCall);

// One step of the search: a mount directory that contains the pattern becomes the
// match, replacing any earlier one, so the last match in table order wins; but a
// directory that the pattern is whole (with or without a "/" after it, "/" alone
// excepted) is replaced only by a later drive at that same directory.
void considerMountDirectory(MountMatch& match, const char* mountPattern, const char* mountDirectory);

// Searches the whole mount table for the last drive that is wanted: its mount
// directory contains the fragment (and, where a serial or port is given, its USB
// device has them, and its directory leads to it: the last of findEveryMountPoint's
// list). Does not return when the table cannot be read: it prints the
// platform error and ends the process with status 1 (so does findEveryMountPoint).
MountMatch findMountPoint(const DriveWanted& wanted);

// The line for wanted drives that are not there; at a terminal, with hintListing,
// a second line that tells how to see what a fragment matches.
void reportNotFound(const DriveWanted& wanted, bool hintListing);

// Writes the drives wanted into text as the tool's lines name them: the fragment,
// then "with serial SERIAL" and "at port PORT" where given ("a drive with serial
// SERIAL" without a fragment).
void describeWanted(const DriveWanted& wanted, char* text, std::size_t size);

// Every wanted drive, in table order, each once (at the place of the drive on top
// at its directory); only the one whose directory the fragment is whole, if any.
// With withDevices, the USB device of each is looked up too.
void findEveryMountPoint(const DriveWanted& wanted, EveryMatch& matches, bool withDevices);

// The line for a match whose mount directory is too long to be used, and what
// became of it (nothing was copied, it was left out).
void reportTooLong(const DriveWanted& wanted, const char* outcome);
