// The tool's child processes (scp, the drive's worker, --all's board runs): how
// their end is waited for. Every wait goes through runSignals' awaitReady.
#pragma once

// Waits until deadline (a time of millisecondsNow()) for the end of file of a pipe
// whose write ends only children hold: true once the last of them has closed it,
// which it does as it ends; false at the deadline, or at once when it has passed.
bool awaitPipeEnd(int descriptor, long long deadline);
