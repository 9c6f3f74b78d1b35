// What counts as the image on the board: the verdict on one copy.
#pragma once

#include "deviceCopy.h"
#include "drive.h"
#include "sourceImage.h"

// Weighs how the copy job ended (the copy named copiedFileName), whether the source is still what it was when the
// copy started, and what is on the held drive now; says why when the image did not
// reach the board, and returns 0 when it did, -1 otherwise.
int judgeDelivery(const CopyJobEnd& job, const HeldDrive& drive, const char* mountPoint, const char* sourcePath,
                  const char* copiedFileName, const SourceImage& source);

// Whether the device still answers a read of the copy's first data past every
// cache (a hole is read without the device). Where it cannot be asked, it is taken
// to answer.
bool deviceAnswers(int copy, const char* mountPoint);

// The copy's file name without --name: the last part of the source path.
const char* lastPathComponent(const char* path);

// The line for a drive that was no longer the one found when scp wrote there.
void reportDriveGone(const char* mountPoint);

// The line for a drive whose worker did not answer in time: "the drive at DIR did
// not answer: " and what that leaves.
void reportNoAnswer(const char* mountPoint, const char* what);
