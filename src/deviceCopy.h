// Announcing the copy and having the host's scp make it.
#pragma once

// What copyToDevice returns, having printed nothing, when the drive went before it
// could be held and the run may wait for it again (--wait).
constexpr int kDriveGoneBeforeHeld = 1;

// Holds the drive at mountPoint, prints the announcement, runs scp with the file and
// the mount directory as two local operands (passing on a stop signal while it
// runs), waits for it, checks that the copy is on the drive that was held and
// flushes it; with verdictMilliseconds of 0 or more, then waits that long for the
// board's own report (see boardVerdict). Returns 0 when the file has reached the
// device (and the board reported no failure), -1 otherwise (after saying why), or,
// when waitingForDrive, kDriveGoneBeforeHeld.
int copyToDevice(const char* sourcePath, const char* mountPoint, long long verdictMilliseconds, bool waitingForDrive);
