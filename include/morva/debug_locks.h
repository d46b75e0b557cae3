// Lock debugging switch: on at boot, off for good once something (an oops,
// a taint that makes lock state unreliable) turns it off.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

extern int debug_locks;
extern int debug_locks_silent;

// 1 when this call turned lock debugging off and may report why (the
// console is made verbose for that report); 0 when it was already off or
// reports are silenced.
int debug_locks_off(void);

KERNEL_END
