// Finding the board's drive among the mounted file systems.
#pragma once

#include "toolRecords.h"

using MountDirectoryVisitor = void (*)(const char* mountDirectory, void* context);

// Calls visit with the mount directory of every mounted file system, in the order
// of the host's table. Does not return when the table cannot be read: it prints
// the platform error and ends the process with status 1.
void listMountPoints(MountDirectoryVisitor visit, void* context);

// One step of the search: a mount directory that contains the pattern becomes the
// match, replacing any earlier one, so the last match in table order wins; but a
// directory that the pattern is whole (with or without a "/" after it, "/" alone
// excepted) is replaced only by a later drive at that same directory.
void considerMountDirectory(MountMatch& match, const char* mountPattern, const char* mountDirectory);

// Searches the whole mount table for the last mount directory containing mountPattern.
MountMatch findMountPoint(const char* mountPattern);

// The line for a fragment that no mount directory contains; at a terminal, with
// hintListing, a second line that tells how to see what a fragment matches.
void reportNotFound(const char* mountPattern, bool hintListing);

// Every mount directory that contains mountPattern, in table order, each once (at
// the place of the drive on top there); only the one that it is whole, if any.
void findEveryMountPoint(const char* mountPattern, EveryMatch& matches);

// The line for a match whose mount directory is too long to be used, and what
// became of it (nothing was copied, it was left out).
void reportTooLong(const char* mountPattern, const char* outcome);
