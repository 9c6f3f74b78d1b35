// The time for the tool's own deadlines: a clock that no one sets (the time of day
// steps with NTP and with date -s), no timer that a caller may own (an alarm
// inherited across exec) and no signal, only the clock and poll's timeout.
// monotonicClockLinux and monotonicClockMacos give the clock; the build picks one.
#pragma once

// Milliseconds on a clock that only goes forward, from an unspecified start.
long long millisecondsNow();
