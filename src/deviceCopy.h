// Announcing the copy and having the host's scp make it.
#pragma once

// Prints the announcement, runs scp with the file and the mount directory as two
// local operands, waits for it and flushes the device. Returns 0 when the file has
// reached the device, -1 otherwise (after saying why).
int copyToDevice(const char* sourcePath, const char* mountPoint);
