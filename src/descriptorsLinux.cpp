// Linux: close_range (Linux 5.9) closes a range in one call; an older kernel, or a
// C library's headers without its number, leave the closing to the caller.
#include "descriptors.h"

#include <sys/syscall.h>
#include <unistd.h>

bool closeDescriptorRange(int first, int last)
{
#ifdef SYS_close_range
    unsigned int to = last < 0 ? ~0U : static_cast<unsigned int>(last);
    return syscall(SYS_close_range, static_cast<unsigned int>(first), to, 0U) == 0;
#else
    (void)first;
    (void)last;
    return false;
#endif
}
