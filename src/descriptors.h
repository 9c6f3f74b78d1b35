// Closing many descriptors at once, where the platform can: descriptorsLinux
// (close_range) and descriptorsMacos (which cannot) implement it.
#pragma once

// Closes the descriptors from first to last (-1: every one from first up) in one
// call, and returns true; false where the platform cannot, and nothing was closed.
bool closeDescriptorRange(int first, int last);
