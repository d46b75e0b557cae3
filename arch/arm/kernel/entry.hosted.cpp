// Hosted stand-in for the entry code's symbols other code takes the address
// of. Hosted tasks never run through the return to user mode.
#include "morva/bug.h"

KERNEL_BEGIN

extern "C" void ret_from_fork(void) { BUG(); }

KERNEL_END
