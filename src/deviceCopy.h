// Announcing the copy and having the host's scp make it.
#pragma once

// Prints the announcement, runs scp with the file and the mount directory as two
// local operands (passing on a stop signal while it runs), waits for it, checks that
// the copy is on the drive that was found and flushes it; with verdictMilliseconds
// of 0 or more, then waits that long for the board's own report (see boardVerdict),
// the board found again by mountPattern. Returns 0 when the file has reached the
// device (and the board reported no failure), -1 otherwise (after saying why).
int copyToDevice(const char* sourcePath, const char* mountPoint, const char* mountPattern,
                 long long verdictMilliseconds);
