// Announcing the copy and having the host's scp make it.
#pragma once

#include "sourceImage.h"
#include "toolRecords.h"

// What every copy needs, said in the tool's own words before scp and cp would
// speak: a source that is there, may be read and is no directory (noted into
// source), and scp and cp on the search path. Returns whether all is at hand.
bool copyNeedsAtHand(const char* sourcePath, SourceImage& source);

// The announcement: "copying FILE to DIR".
void announceCopy(const char* sourcePath, const char* mountPoint);

// "./" in front of a path of at most 255 bytes, or of a directory and a file name
// of at most 255 bytes each joined by "/".
using OperandField = char[2 * kPathFieldSize + 2];

// scp reads an operand as host:path when a colon comes before the first slash, and
// as an option when it starts with a dash; "./" in front keeps such a relative path
// a local file. The target is the copy's own path, name joined to the directory,
// never the directory alone: cp then makes no other name of its own (a source such
// as <(...) is /dev/fd/63), and a directory that has gone fails the copy, with no
// folder to make the file in, instead of becoming a file of that name.
void makeOperandLocal(const char* path, const char* name, OperandField& operand);
