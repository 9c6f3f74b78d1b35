// macOS has no call that closes a range of descriptors: the caller closes them one
// by one.
#include "descriptors.h"

bool closeDescriptorRange(int /*first*/, int /*last*/)
{
    return false;
}
